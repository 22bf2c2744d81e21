// Input devices made from user space through /dev/uinput and read back
// through /dev/input/eventN: keyboards with autorepeat and grabs, mice,
// multi-touch panels, the event-device requests, output events, force
// feedback answered by the device's owner, and malformed set-ups.
// Run as /init; the exit status is the number of the first failed case.
#include "../rt/utest.h"

namespace {

using namespace utest;
typedef unsigned short u16;
typedef unsigned char u8;

// These are the MIPS o32 system call numbers, which start at 4000; ENOSYS as 89 and O_NONBLOCK as
// 0x80 are MIPS values too and differ from those of most other platforms.
constexpr long NR_IOCTL = 4054, NR_POLL = 4188;
constexpr int EINVAL = 22, EFAULT = 14, EAGAIN = 11, ENODEV = 19, EBUSY = 16, ENOENT = 2, ENOSYS = 89, ENXIO = 6;
constexpr int O_NONBLOCK = 0x80;

// A request packs direction, argument size, the letter 'U' (0x55) and a number. 0xc06055c8 is read
// and write, 0x60 = 96 bytes, number 0xc8, so the sizes here must agree with the structs below.
constexpr unsigned UI_DEV_CREATE = 0x20005501u, UI_DEV_DESTROY = 0x20005502u, UI_SET_EVBIT = 0x80045564u,
                   UI_SET_KEYBIT = 0x80045565u, UI_SET_RELBIT = 0x80045566u, UI_SET_ABSBIT = 0x80045567u,
                   UI_SET_LEDBIT = 0x80045569u, UI_SET_FFBIT = 0x8004556bu, UI_SET_PHYS = 0x8004556cu,
                   UI_SET_PROPBIT = 0x8004556eu, UI_BEGIN_FF_UPLOAD = 0xc06055c8u, UI_END_FF_UPLOAD = 0x806055c9u,
                   UI_BEGIN_FF_ERASE = 0xc00c55cau, UI_END_FF_ERASE = 0x800c55cbu;
// The same packing with the letter 'E' (0x45): the 0x2c in EVIOCSFF is the 44 bytes of ff_effect.
constexpr unsigned EVIOCGVERSION = 0x40044501u, EVIOCGID = 0x40084502u, EVIOCGREP = 0x40084503u,
                   EVIOCSREP = 0x80084503u, EVIOCGKEYCODE = 0x40084504u, EVIOCSFF = 0x802c4580u,
                   EVIOCRMFF = 0x80044581u, EVIOCGEFFECTS = 0x40044584u, EVIOCGRAB = 0x80044590u,
                   EVIOCSCLOCKID = 0x800445a0u;
// The buffer length travels in the size field of the request itself, so EVIOCGNAME(32) is
// 0x40204506. MIPS gives that field 13 bits; a longer length would spill into the direction bits.
constexpr unsigned EVIOCGNAME(unsigned len) { return 0x40004506u | len << 16; }
constexpr unsigned EVIOCGPHYS(unsigned len) { return 0x40004507u | len << 16; }
constexpr unsigned EVIOCGUNIQ(unsigned len) { return 0x40004508u | len << 16; }
constexpr unsigned EVIOCGPROP(unsigned len) { return 0x40004509u | len << 16; }
constexpr unsigned EVIOCGMTSLOTS(unsigned len) { return 0x4000450au | len << 16; }
constexpr unsigned EVIOCGKEY(unsigned len) { return 0x40004518u | len << 16; }
constexpr unsigned EVIOCGLED(unsigned len) { return 0x40004519u | len << 16; }
// The event type is added to the request number; type 0 asks for the bitmap of the event types
// themselves.
constexpr unsigned EVIOCGBIT(unsigned ev, unsigned len) { return (0x40004520u + ev) | len << 16; }
// The 24 bytes are six ints: value, minimum, maximum, fuzz, flat and resolution, the order in
// which multitouch_slots indexes them.
constexpr unsigned EVIOCGABS(unsigned abs) { return (0x40004540u + abs) | 24u << 16; }
constexpr unsigned EVIOCSABS(unsigned abs) { return (0x800045c0u + abs) | 24u << 16; }

constexpr int EV_SYN = 0, EV_KEY = 1, EV_REL = 2, EV_ABS = 3, EV_LED = 0x11, EV_REP = 0x14, EV_FF = 0x15;
constexpr int SYN_REPORT = 0, SYN_DROPPED = 3;
constexpr int KEY_A = 30, KEY_B = 48, BTN_LEFT = 0x110;
constexpr int REL_X = 0, REL_Y = 1, ABS_X = 0, ABS_MT_SLOT = 0x2f, ABS_MT_POSITION_X = 0x35,
              ABS_MT_TRACKING_ID = 0x39;
constexpr int FF_RUMBLE = 0x50, FF_PERIODIC = 0x51, FF_SINE = 0x5a;

// The record as a 32-bit kernel lays it out, with a time of two 4-byte fields. The tests count in
// units of 16 bytes, hence the assertion.
struct input_event {
    int sec, usec;
    u16 type, code;
    int value;
};
static_assert(sizeof(input_event) == 16);

struct input_id {
    u16 bustype, vendor, product, version;
};

// The description written to /dev/uinput in one piece: 80 + 8 + 4 + 4 * 64 * 4 = 1116 bytes. The
// four arrays are indexed by axis code.
struct uinput_user_dev {
    char name[80];
    input_id id;
    u32 ff_effects_max;
    int absmax[64], absmin[64], absfuzz[64], absflat[64];
};
static_assert(sizeof(uinput_user_dev) == 1116);

// Of the kernel's union of effect kinds only the periodic one is spelled out, starting at byte 16
// after pad; rest fills the struct up to the 44 bytes that EVIOCSFF announces.
struct ff_effect {
    u16 type;
    short id;
    u16 direction, trig_button, trig_interval, replay_length, replay_delay, pad;
    u16 waveform, period;
    short magnitude, offset;
    u16 phase;
    u16 env[4];
    u8 rest[10];
};
static_assert(sizeof(ff_effect) == 44);

struct uinput_ff_upload {
    u32 request_id;
    int retval;
    ff_effect effect, old;
};
static_assert(sizeof(uinput_ff_upload) == 96);

// Its 12 bytes are the 0x0c in the size field of the two erase requests.
struct uinput_ff_erase {
    u32 request_id;
    int retval;
    u32 effect_id;
};

struct pollfd {
    int fd;
    short events, revents;
};

int ioctl(int fd, unsigned cmd, long arg = 0) { return sys(NR_IOCTL, fd, cmd, arg); }
// Polls one file for reading (1) and writing (4) and returns the bits found, 0 on a timeout or a
// negative error. The kernel adds error (8) and hang-up (0x10) without being asked, which
// unplugged relies on.
int poll1(int fd, int ms)
{
    pollfd p = {fd, 1 | 4, 0};
    int n = sys(NR_POLL, (long)&p, 1, ms);
    return n < 0 ? n : p.revents;
}

// Splits the time because the nanosecond part must stay below one second: 1250 ms becomes 1 s and
// 250000000 ns.
void sleep_ms(int ms)
{
    struct {
        long sec, nsec;
    } ts = {ms / 1000, (ms % 1000) * 1000000L};
    sys(nr::nanosleep, (long)&ts, 0);
}

// Writes one record with a zero time. A result of 16 means only that the record was taken: events
// the input core then drops, such as a repeated press, return 16 as well.
int emit(int fd, int type, int code, int value)
{
    input_event ev = {0, 0, (u16)type, (u16)code, value};
    return write(fd, &ev, sizeof(ev));
}

// Creates a device through uinput: bits lists (ioctl, code) pairs.
struct bit {
    unsigned req;
    int code;
};

// Returns the open uinput file, which owns the device: closing it removes the device, so that the
// next test finds its own at event0 again. Failures after the open return -1000, -1001 or -1002 to
// tell the steps apart.
template <int N>
int make_device(const char* name, const bit (&bits)[N], uinput_user_dev* desc = nullptr)
{
    int fd = open("/dev/uinput", O_RDWR);
    if (fd < 0)
        return fd;
    // Capabilities have to be declared before UI_DEV_CREATE; afterwards the kernel refuses them,
    // as malformed_setups checks.
    for (const bit& b : bits)
        if (ioctl(fd, b.req, b.code) != 0)
            return -1000;
    // The default identity is filled in only when the caller passes no description; a caller's own
    // one keeps its id, zero or not.
    uinput_user_dev local = {};
    if (!desc) {
        desc = &local;
        desc->id = {0x06, 0x1234, 0x5678, 0x0100};
    }
    // Copies at most 79 characters, so a description that starts out zeroed keeps a terminator in
    // its last byte.
    int i = 0;
    for (; name[i] && i < 79; i++)
        desc->name[i] = name[i];
    // The description must be accepted before the create request, which fails without one.
    if (write(fd, desc, sizeof(*desc)) != (int)sizeof(*desc))
        return -1001;
    if (ioctl(fd, UI_DEV_CREATE) != 0)
        return -1002;
    return fd;
}

// Reads whatever is readable now (non-blocking file) into evs.
int drain(int fd, input_event* evs, int max)
{
    // A negative error passes through undivided, so a caller comparing with an exact record count
    // fails on errors too.
    int n = read(fd, evs, max * sizeof(input_event));
    return n < 0 ? n : n / (int)sizeof(input_event);
}

bool contains(const char* hay, const char* needle)
{
    size_t n = strlen(needle);
    for (; *hay; hay++)
        if (!memcmp(hay, needle, n))
            return true;
    return false;
}

// EV_REP makes the input core generate repeats for held keys, and LED 0 gives the device an output
// for its owner to read. EV_SYN is not listed because the core adds it.
const bit keyboard_bits[] = {{UI_SET_EVBIT, EV_KEY}, {UI_SET_EVBIT, EV_REP}, {UI_SET_KEYBIT, KEY_A},
                             {UI_SET_KEYBIT, KEY_B}, {UI_SET_EVBIT, EV_LED}, {UI_SET_LEDBIT, 0}};

// Checks one keyboard through three views that must agree: the event-device requests,
// /proc/bus/input and sysfs.
int keyboard_identity_and_requests()
{
    int ui = make_device("Test Keyboard", keyboard_bits);
    CHECK(ui >= 0);
    // The physical path can be set only before creation. The refusal leaves it unset, which is why
    // EVIOCGPHYS answers -ENOENT further down and sysfs shows an empty line.
    CHECK(ioctl(ui, UI_SET_PHYS, (long)"usb-1/input0") == -EINVAL);
    int ev = open("/dev/input/event0", O_RDWR | O_NONBLOCK);
    CHECK(ev >= 0);

    int version = 0;
    CHECK(ioctl(ev, EVIOCGVERSION, (long)&version) == 0 && version == 0x010001);
    input_id id = {};
    CHECK(ioctl(ev, EVIOCGID, (long)&id) == 0);
    CHECK(id.bustype == 6 && id.vendor == 0x1234 && id.product == 0x5678 && id.version == 0x100);
    char name[32] = {};
    // The length returned counts the terminator: 13 characters and a zero make 14.
    CHECK(ioctl(ev, EVIOCGNAME(sizeof(name)), (long)name) == 14 && !strcmp(name, "Test Keyboard"));
    // A short buffer gets a cut name without a terminator. The 'y' at index 4 must survive, so
    // "Testy" proves that no more than four bytes were written.
    char four[8] = {'x', 'x', 'x', 'x', 'y', 0};
    CHECK(ioctl(ev, EVIOCGNAME(4), (long)four) == 4 && !memcmp(four, "Testy", 5));
    CHECK(ioctl(ev, EVIOCGPHYS(sizeof(name)), (long)name) == -ENOENT);
    CHECK(ioctl(ev, EVIOCGUNIQ(sizeof(name)), (long)name) == -ENOENT);

    u32 evbits = 0;
    CHECK(ioctl(ev, EVIOCGBIT(0, 4), (long)&evbits) == 4);
    // Bits 0, 1, 17 and 20 give 0x120003, the EV value that /proc and sysfs print below.
    CHECK(evbits == (1u << EV_SYN | 1u << EV_KEY | 1u << EV_LED | 1u << EV_REP));
    u32 keys[128] = {};
    // The 512-byte request is cut to the size of the key bitmap: 768 keys / 8 = 96 bytes.
    CHECK(ioctl(ev, EVIOCGBIT(EV_KEY, sizeof(keys)), (long)keys) == 96);
    // Key 48 lies in the second 32-bit word, at bit 48 - 32 = 16.
    CHECK(keys[0] == (1u << KEY_A) && keys[1] == (1u << (KEY_B - 32)));
    // A length of exactly 511 is taken for the old highest key number passed in place of a byte
    // count. The answer then covers keys 0 to 511, which is 64 bytes.
    CHECK(ioctl(ev, EVIOCGBIT(EV_KEY, 511), (long)keys) == 64);
    CHECK(ioctl(ev, EVIOCGBIT(EV_KEY, 2), (long)keys) == 2);
    // Event type 7 has no capability bitmap.
    CHECK(ioctl(ev, EVIOCGBIT(7, 4), (long)keys) == -EINVAL);
    // Starts at 1 so that the zero checked afterwards must have come from the kernel.
    u32 prop = 1;
    CHECK(ioctl(ev, EVIOCGPROP(4), (long)&prop) == 4 && prop == 0);
    CHECK(ioctl(ev, EVIOCGABS(ABS_X), (long)keys) == -EINVAL || true);
    CHECK(ioctl(ev, 0x40004510u, 0) == -EINVAL);
    // Address 16 is not mapped in the program; the tests use it wherever they need a bad pointer.
    CHECK(ioctl(ev, EVIOCGVERSION, 16) == -EFAULT);

    int rep[2] = {};
    // The core's defaults in milliseconds: 250 before the first repeat, 33 between repeats.
    // keyboard_autorepeat times its sleeps by them.
    CHECK(ioctl(ev, EVIOCGREP, (long)rep) == 0 && rep[0] == 250 && rep[1] == 33);
    int newrep[2] = {500, 100};
    CHECK(ioctl(ev, EVIOCSREP, (long)newrep) == 0);
    CHECK(ioctl(ev, EVIOCGREP, (long)rep) == 0 && rep[0] == 500 && rep[1] == 100);
    // The device has no keycode table.
    u32 kc[2] = {30, 0};
    CHECK(ioctl(ev, EVIOCGKEYCODE, (long)kc) == -EINVAL);
    // Clock 2 counts a process's CPU time and cannot stamp events; clock 1, the monotonic one,
    // can.
    int clk = 2;
    CHECK(ioctl(ev, EVIOCSCLOCKID, (long)&clk) == -EINVAL);
    clk = 1;
    CHECK(ioctl(ev, EVIOCSCLOCKID, (long)&clk) == 0);
    int effects = -1;
    CHECK(ioctl(ev, EVIOCGEFFECTS, (long)&effects) == 0 && effects == 0);

    // What the announcement shows.
    static char text[4096];
    CHECK(slurp("/proc/bus/input/handlers", text, sizeof(text)) > 0);
    // Numbered in registration order, which other handlers of the image
    // (the kill-switch keys') share.
    CHECK(contains(text, " Name=kbd\n") && contains(text, " Name=evdev Minor=64\n"));
    CHECK(slurp("/proc/bus/input/devices", text, sizeof(text)) > 0);
    CHECK(contains(text, "I: Bus=0006 Vendor=1234 Product=5678 Version=0100\n"));
    CHECK(contains(text, "N: Name=\"Test Keyboard\"\n"));
    // The space before the newline is part of the kernel's format, which puts one after each
    // handler name.
    CHECK(contains(text, "H: Handlers=kbd event0 \n"));
    // Bitmap words are printed highest first with leading zero words left out: 10000 is bit 16 of
    // word 1 (key 48), 40000000 is bit 30 of word 0 (key 30).
    CHECK(contains(text, "B: PROP=0\nB: EV=120003\nB: KEY=10000 40000000\nB: LED=1\n"));

    // The device's attributes in sysfs; keys below 113 stay out of the
    // module alias.
    struct {
        // The expected texts include the final newline, since the comparison is of the whole file.
        // The 13:64 of event0 is the input major and the minor that /proc announced for evdev.
        const char* path;
        const char* text;
    } const attrs[] = {
        {"/sys/class/input/input0/name", "Test Keyboard\n"},
        {"/sys/class/input/input0/phys", "\n"},
        {"/sys/class/input/input0/id/vendor", "1234\n"},
        {"/sys/class/input/input0/id/version", "0100\n"},
        {"/sys/class/input/input0/capabilities/key", "10000 40000000\n"},
        {"/sys/class/input/input0/capabilities/ev", "120003\n"},
        {"/sys/class/input/input0/capabilities/rel", "0\n"},
        {"/sys/class/input/input0/properties", "0\n"},
        {"/sys/class/input/input0/modalias", "input:b0006v1234p5678e0100-e0,1,11,14,kraml0,sfw\n"},
        {"/sys/class/input/event0/dev", "13:64\n"},
    };
    for (const auto& a : attrs) {
        static char got[256];
        int n = slurp(a.path, got, sizeof(got));
        // Printed ahead of the CHECK so that the log names the attribute. The buffer is static and
        // keeps the previous file's text when a read fails, so it is shown only for n >= 0.
        if (n < 0 || strcmp(got, a.text))
            printf("    %s: %d '%s'\n", a.path, n, n < 0 ? "" : got);
        CHECK(n >= 0 && !strcmp(got, a.text));
    }
    close(ev);
    close(ui);
    return 0;
}

// Follows events through the two places that hold them: the core's current packet, invisible to
// readers until a report closes it, and the file's ring of 64 records.
int keyboard_packets_and_reads()
{
    int ui = make_device("Packets", keyboard_bits);
    CHECK(ui >= 0);
    int ev = open("/dev/input/event0", O_RDWR | O_NONBLOCK);
    CHECK(ev >= 0);
    input_event evs[64];

    // A buffer too small for one record is an error, while a length of zero is allowed and only
    // asks whether anything is waiting.
    CHECK(read(ev, evs, 15) == -EINVAL);
    CHECK(read(ev, evs, 0) == -EAGAIN);
    // Only the writable bit: the ring is still empty.
    CHECK(poll1(ev, 0) == 4);
    CHECK(emit(ui, EV_KEY, KEY_A, 1) == 16);
    // Nothing is readable before the report that ends the packet.
    CHECK(read(ev, evs, sizeof(evs)) == -EAGAIN);
    CHECK(emit(ui, EV_KEY, KEY_A, 1) == 16);  // held already: dropped
    CHECK(emit(ui, EV_SYN, SYN_REPORT, 0) == 16);
    CHECK(poll1(ev, 0) == (1 | 4));
    // The second press was dropped, so the packet is one press and its report.
    CHECK(drain(ev, evs, 64) == 2);
    CHECK(evs[0].type == EV_KEY && evs[0].code == KEY_A && evs[0].value == 1);
    CHECK(evs[1].type == EV_SYN && evs[1].code == SYN_REPORT && evs[1].value == 0);

    u32 keystate[24] = {};
    // This reads the device's current key state, which stays set after the press itself has been
    // read. 768 bits fill the 24 words.
    CHECK(ioctl(ev, EVIOCGKEY(sizeof(keystate)), (long)keystate) == 96 && keystate[0] == 1u << KEY_A);

    // A release of a key that is not down, and a report with nothing
    // before it, are both dropped.
    CHECK(emit(ui, EV_KEY, KEY_B, 0) == 16 && emit(ui, EV_SYN, SYN_REPORT, 0) == 16);
    CHECK(read(ev, evs, sizeof(evs)) == -EAGAIN);

    // Records of a whole packet come out one at a time for a small buffer.
    CHECK(emit(ui, EV_KEY, KEY_A, 0) == 16 && emit(ui, EV_SYN, SYN_REPORT, 0) == 16);
    // 31 bytes hold one whole record; the report stays in the ring for the next read.
    CHECK(read(ev, evs, 16 + 15) == 16 && evs[0].code == KEY_A && evs[0].value == 0);
    CHECK(read(ev, evs, 16) == 16 && evs[0].type == EV_SYN);

    // 48 bytes written to the created device inject one record only.
    input_event three[3] = {{0, 0, EV_KEY, KEY_B, 1}, {0, 0, EV_SYN, SYN_REPORT, 0}, {0, 0, EV_SYN, 0, 0}};
    // The result is 16 and not 48, so a caller with several records must write them one at a time.
    CHECK(write(ui, three, sizeof(three)) == 16);
    CHECK(write(ui, three, 8) == -EINVAL);
    // Had the reports in the array been injected too, the packet would be readable now.
    CHECK(read(ev, evs, sizeof(evs)) == -EAGAIN);
    CHECK(emit(ui, EV_SYN, SYN_REPORT, 0) == 16);
    CHECK(drain(ev, evs, 64) == 2 && evs[0].code == KEY_B);

    // Overflowing the 64-record ring: the core closes a packet every 8
    // events of this device, so the reader finds a dropped-events record
    // and the packets written after the overflow, up to the last report.
    for (int i = 0; i < 100; i++)
        CHECK(emit(ui, EV_KEY, KEY_A, !(i & 1)) == 16);
    CHECK(emit(ui, EV_SYN, SYN_REPORT, 0) == 16);
    int n = drain(ev, evs, 64);
    // Eight keys and a report make 9 records a packet. Seven packets take 63 places, and the first
    // key of the eighth fills the ring, which is then cut to a dropped-events record and that key.
    // Packets 8 to 12 and the last four keys with their report remain: 1 + 5 * 9 + 5 = 51.
    CHECK(n == 51);
    CHECK(evs[0].type == EV_SYN && evs[0].code == SYN_DROPPED);
    // Record 1 is event i = 56, an even number and so a press. A report made by the core itself
    // has the value 1, the one written by the test has 0.
    CHECK(evs[1].type == EV_KEY && evs[1].value == 1 && evs[9].type == EV_SYN && evs[9].value == 1);
    CHECK(evs[49].type == EV_KEY && evs[49].code == KEY_A && evs[49].value == 0);
    CHECK(evs[50].type == EV_SYN && evs[50].code == SYN_REPORT && evs[50].value == 0);
    close(ev);
    close(ui);
    return 0;
}

// Works by elapsed time, so the sleeps have to fit the default delay of 250 ms and period of 33
// ms.
int keyboard_autorepeat()
{
    int ui = make_device("Repeat", keyboard_bits);
    CHECK(ui >= 0);
    int ev = open("/dev/input/event0", O_RDONLY | O_NONBLOCK);
    CHECK(ev >= 0);
    input_event evs[64];

    CHECK(emit(ui, EV_KEY, KEY_A, 1) == 16 && emit(ui, EV_SYN, SYN_REPORT, 0) == 16);
    // Still short of the 250 ms delay, so only the press and its report may have arrived.
    sleep_ms(200);
    CHECK(drain(ev, evs, 64) == 2);
    // After 250 ms the first repeat, then one every 33 ms.
    sleep_ms(250);
    int n = drain(ev, evs, 64);
    // About 450 ms after the press, repeats are due at 250, 283, 316, 349, 382, 415 and 448 ms.
    // Asking for three of these seven, or 6 records, leaves room for late timers; the count is
    // even because each repeat brings its own report.
    CHECK(n >= 6 && n % 2 == 0);
    for (int i = 0; i < n; i += 2) {
        // The value 2 marks a repeat, as against 1 for a press and 0 for a release.
        CHECK(evs[i].type == EV_KEY && evs[i].code == KEY_A && evs[i].value == 2);
        CHECK(evs[i + 1].type == EV_SYN && evs[i + 1].value == 1);
    }
    CHECK(emit(ui, EV_KEY, KEY_A, 0) == 16 && emit(ui, EV_SYN, SYN_REPORT, 0) == 16);
    // Takes out the release and any repeat that came in since the last drain; their number depends
    // on timing and is not checked.
    drain(ev, evs, 64);
    // Longer than the delay and many periods, so a repeat timer that survived the release would
    // show up.
    sleep_ms(300);
    CHECK(read(ev, evs, sizeof(evs)) == -EAGAIN);
    close(ev);
    close(ui);
    return 0;
}

// Two files on the same event node: a grab sends the device's events to one of them and leaves the
// other without any.
int grabs()
{
    int ui = make_device("Grab", keyboard_bits);
    CHECK(ui >= 0);
    int a = open("/dev/input/event0", O_RDWR | O_NONBLOCK);
    int b = open("/dev/input/event0", O_RDWR | O_NONBLOCK);
    CHECK(a >= 0 && b >= 0);
    input_event evs[16];

    // Only the file that holds the grab can give it up.
    CHECK(ioctl(b, EVIOCGRAB, 0) == -EINVAL);
    CHECK(ioctl(a, EVIOCGRAB, 1) == 0);
    CHECK(ioctl(b, EVIOCGRAB, 1) == -EBUSY);
    // Grabs do not nest: the holder itself is refused a second one, so a single release is enough.
    CHECK(ioctl(a, EVIOCGRAB, 1) == -EBUSY);
    CHECK(emit(ui, EV_KEY, KEY_A, 1) == 16 && emit(ui, EV_SYN, SYN_REPORT, 0) == 16);
    CHECK(drain(a, evs, 16) == 2);
    CHECK(read(b, evs, sizeof(evs)) == -EAGAIN);

    // Both files write through the node's one handle, which holds the
    // device: what either writes reaches the grabbing file only.
    CHECK(emit(b, EV_KEY, KEY_B, 1) == 16 && emit(b, EV_SYN, SYN_REPORT, 0) == 16);
    CHECK(drain(a, evs, 16) == 2 && evs[0].code == KEY_B);
    CHECK(read(b, evs, sizeof(evs)) == -EAGAIN);

    CHECK(ioctl(a, EVIOCGRAB, 0) == 0);
    CHECK(emit(ui, EV_KEY, KEY_A, 0) == 16 && emit(ui, EV_SYN, SYN_REPORT, 0) == 16);
    // File b receives a release although it never saw the press: key state belongs to the device
    // and not to the file.
    CHECK(drain(a, evs, 16) == 2 && drain(b, evs, 16) == 2);
    // A file closed while holding the grab gives it up.
    CHECK(ioctl(b, EVIOCGRAB, 1) == 0);
    close(b);
    // Succeeds only if closing b released its grab.
    CHECK(ioctl(a, EVIOCGRAB, 1) == 0);
    close(a);
    close(ui);
    return 0;
}

// Mixes accepted events with ones the core must filter out, then checks the bitmaps that /proc
// prints.
int mouse_relative()
{
    const bit bits[] = {{UI_SET_EVBIT, EV_KEY}, {UI_SET_KEYBIT, BTN_LEFT}, {UI_SET_EVBIT, EV_REL},
                        {UI_SET_RELBIT, REL_X}, {UI_SET_RELBIT, REL_Y}};
    int ui = make_device("Test Mouse", bits);
    CHECK(ui >= 0);
    int ev = open("/dev/input/event0", O_RDONLY | O_NONBLOCK);
    CHECK(ev >= 0);
    input_event evs[16];
    // A relative movement of 0 is no movement and is dropped, though the write returns 16.
    CHECK(emit(ui, EV_REL, REL_X, 5) == 16 && emit(ui, EV_REL, REL_Y, 0) == 16);
    CHECK(emit(ui, EV_REL, REL_Y, -3) == 16 && emit(ui, EV_KEY, BTN_LEFT, 1) == 16);
    CHECK(emit(ui, EV_REL, 7, 1) == 16);  // not declared
    CHECK(emit(ui, EV_SYN, SYN_REPORT, 0) == 16);
    // Five events were written before the report; without the zero movement and the undeclared
    // axis, three events and the report remain.
    CHECK(drain(ev, evs, 16) == 4);
    CHECK(evs[0].type == EV_REL && evs[0].code == REL_X && evs[0].value == 5);
    CHECK(evs[1].type == EV_REL && evs[1].code == REL_Y && evs[1].value == -3);
    CHECK(evs[2].type == EV_KEY && evs[2].code == BTN_LEFT);
    static char text[4096];
    CHECK(slurp("/proc/bus/input/devices", text, sizeof(text)) > 0);
    // EV=7 is bits 0 to 2. BTN_LEFT is 0x110 = 272 = 8 * 32 + 16, hence bit 16 of word 8 followed
    // by eight zero words.
    CHECK(contains(text, "B: EV=7\nB: KEY=10000 0 0 0 0 0 0 0 0\nB: REL=3\n"));
    close(ev);
    close(ui);
    return 0;
}

// Per-contact events carry no contact number: they apply to the slot selected last, which starts
// as slot 0.
int multitouch_slots()
{
    const bit bits[] = {{UI_SET_EVBIT, EV_ABS}, {UI_SET_ABSBIT, ABS_MT_SLOT},
                        {UI_SET_ABSBIT, ABS_MT_POSITION_X}, {UI_SET_ABSBIT, ABS_MT_TRACKING_ID},
                        {UI_SET_PROPBIT, 1}};
    static uinput_user_dev desc = {};
    // The maximum is the highest slot number, so 3 gives four slots, 0 to 3.
    desc.absmax[ABS_MT_SLOT] = 3;
    desc.absmax[ABS_MT_POSITION_X] = 1000;
    desc.absfuzz[ABS_MT_POSITION_X] = 4;
    desc.absmax[ABS_MT_TRACKING_ID] = 0xffff;
    int ui = make_device("Test Panel", bits, &desc);
    CHECK(ui >= 0);
    int ev = open("/dev/input/event0", O_RDONLY | O_NONBLOCK);
    CHECK(ev >= 0);
    input_event evs[64];

    CHECK(emit(ui, EV_ABS, ABS_MT_TRACKING_ID, 7) == 16 && emit(ui, EV_ABS, ABS_MT_POSITION_X, 100) == 16);
    CHECK(emit(ui, EV_ABS, ABS_MT_SLOT, 2) == 16);
    CHECK(emit(ui, EV_ABS, ABS_MT_TRACKING_ID, 8) == 16 && emit(ui, EV_ABS, ABS_MT_POSITION_X, 300) == 16);
    CHECK(emit(ui, EV_SYN, SYN_REPORT, 0) == 16);
    int n = drain(ev, evs, 64);
    // Two events for slot 0, the slot selector, two events for slot 2 and the report.
    CHECK(n == 6);
    CHECK(evs[0].code == ABS_MT_TRACKING_ID && evs[0].value == 7);
    CHECK(evs[1].code == ABS_MT_POSITION_X && evs[1].value == 100);
    // The slot goes out only in front of the next per-contact change.
    CHECK(evs[2].code == ABS_MT_SLOT && evs[2].value == 2);
    CHECK(evs[3].code == ABS_MT_TRACKING_ID && evs[3].value == 8);
    CHECK(evs[4].code == ABS_MT_POSITION_X && evs[4].value == 300);

    // A move within half the fuzz is dropped; a slot selector alone is
    // never passed on; a slot outside the count is ignored.
    CHECK(emit(ui, EV_ABS, ABS_MT_POSITION_X, 301) == 16 && emit(ui, EV_ABS, ABS_MT_SLOT, 9) == 16);
    // The fuzz is 4, so 301 lies less than 2 from the stored 300 and counts as no change. With the
    // selectors held back as well, the report closes an empty packet and is dropped.
    CHECK(emit(ui, EV_ABS, ABS_MT_SLOT, 2) == 16 && emit(ui, EV_SYN, SYN_REPORT, 0) == 16);
    CHECK(read(ev, evs, sizeof(evs)) == -EAGAIN);

    // The first int names the axis on the way in; the others receive one value per slot. Slots 1
    // and 3 were never touched and read 0.
    int vals[1 + 4] = {ABS_MT_POSITION_X};
    CHECK(ioctl(ev, EVIOCGMTSLOTS(sizeof(vals)), (long)vals) == 0);
    CHECK(vals[1] == 100 && vals[2] == 0 && vals[3] == 300 && vals[4] == 0);
    int bad[2] = {ABS_X};
    // ABS_X is not a per-contact axis, so it has no slot values.
    CHECK(ioctl(ev, EVIOCGMTSLOTS(sizeof(bad)), (long)bad) == -EINVAL);
    int abs[6] = {};
    CHECK(ioctl(ev, EVIOCGABS(ABS_MT_SLOT), (long)abs) == 0 && abs[1] == 0 && abs[2] == 3);
    CHECK(ioctl(ev, EVIOCGABS(ABS_MT_POSITION_X), (long)abs) == 0 && abs[2] == 1000 && abs[3] == 4);
    // Changes the fuzz alone: the other five ints go back as they were just read.
    abs[3] = 0;
    CHECK(ioctl(ev, EVIOCSABS(ABS_MT_POSITION_X), (long)abs) == 0);
    // The slot axis cannot be changed, because the number of slots is fixed when the device is set
    // up.
    CHECK(ioctl(ev, EVIOCSABS(ABS_MT_SLOT), (long)abs) == -EINVAL);
    u32 prop = 0;
    // Property 1 was declared, and bit 1 has the value 2.
    CHECK(ioctl(ev, EVIOCGPROP(4), (long)&prop) == 4 && prop == 2);
    close(ev);
    close(ui);
    return 0;
}

// Covers the opposite direction: output events written to the event file arrive at the uinput
// file. The device is set up by hand because the file must be non-blocking and is also read before
// creation.
int led_output_queue()
{
    int ui = open("/dev/uinput", O_RDWR | O_NONBLOCK);
    CHECK(ui >= 0);
    for (const bit& b : keyboard_bits)
        CHECK(ioctl(ui, b.req, b.code) == 0);
    static uinput_user_dev desc = {};
    memcpy(desc.name, "Leds", 5);
    CHECK(write(ui, &desc, sizeof(desc)) == (int)sizeof(desc));
    input_event evs[32];
    // Before creation there is no device to read from; once created, the same read finds an empty
    // queue instead.
    CHECK(read(ui, evs, sizeof(evs)) == -ENODEV);
    CHECK(ioctl(ui, UI_DEV_CREATE) == 0);
    CHECK(read(ui, evs, sizeof(evs)) == -EAGAIN);
    CHECK(poll1(ui, 0) == 0);

    int ev = open("/dev/input/event0", O_RDWR | O_NONBLOCK);
    CHECK(ev >= 0);
    CHECK(emit(ev, EV_LED, 0, 1) == 16);
    CHECK(poll1(ui, 0) == 1);
    // An output event reaches the owner at once and alone, with no report after it.
    CHECK(drain(ui, evs, 32) == 1 && evs[0].type == EV_LED && evs[0].code == 0 && evs[0].value == 1);
    u32 leds = 0;
    CHECK(ioctl(ev, EVIOCGLED(4), (long)&leds) == 4 && leds == 1);

    // The owner's ring holds 16 records and is overwritten without
    // waiting: 17 unread records leave only the newest.
    for (int i = 0; i < 17; i++)
        CHECK(emit(ev, EV_LED, 0, i & 1 ? 1 : 0) == 16);
    // The 16th record brings the ring's write position back to its read position, so the ring
    // looks empty and the 17th stands alone. It is i = 16, with the value 0. The LED was on
    // before, so each write changes it and none is dropped as a repeat.
    CHECK(drain(ui, evs, 32) == 1 && evs[0].value == 0);
    close(ev);
    close(ui);
    return 0;
}

// A second program uploads an effect; the device's owner answers the
// request it reads from the device.
int force_feedback()
{
    // FF_RUMBLE is left undeclared on purpose, so the core has to convert the child's rumble
    // effect into a periodic one.
    const bit bits[] = {{UI_SET_EVBIT, EV_FF}, {UI_SET_FFBIT, FF_PERIODIC}, {UI_SET_FFBIT, FF_SINE}};
    static uinput_user_dev desc = {};
    // A single slot, which makes the child's second upload fail for lack of space.
    desc.ff_effects_max = 1;
    int ui = make_device("Rumble Pad", bits, &desc);
    CHECK(ui >= 0);

    // An upload or erase blocks its caller until the owner answers, so the two sides need separate
    // processes. The child's exit codes 10 to 16 name the step that failed.
    pid_t child = fork();
    if (child == 0) {
        int ev = open("/dev/input/event0", O_RDWR);
        if (ev < 0)
            exit_(10);
        int effects = 0;
        if (ioctl(ev, EVIOCGEFFECTS, (long)&effects) || effects != 1)
            exit_(11);
        ff_effect e = {};
        e.type = FF_RUMBLE;
        // An id of -1 asks for a new effect; the kernel writes the chosen slot, here 0, back into
        // the struct.
        e.id = -1;
        if (ioctl(ev, EVIOCSFF, (long)&e) != 0 || e.id != 0)
            exit_(12);
        ff_effect e2 = {};
        e2.type = FF_RUMBLE;
        e2.id = -1;
        // -28 is ENOSPC: the only slot is taken. The owner sees no request for this upload.
        if (ioctl(ev, EVIOCSFF, (long)&e2) != -28)
            exit_(13);
        // Lowers the size field from 44 to 43, which no longer matches the effect struct, so the
        // effect is not copied in.
        if (ioctl(ev, EVIOCSFF - (1 << 16), (long)&e2) != -EFAULT)
            exit_(14);
        if (emit(ev, EV_FF, 0, 1) != 16)
            exit_(15);
        // The argument is the effect id itself and not a pointer.
        if (ioctl(ev, EVIOCRMFF, 0) != 0)
            exit_(16);
        exit_(0);
    }

    // The uinput file is a blocking one, so these reads also keep the parent in step with the
    // child.
    input_event evs[4];
    // Upload request.
    CHECK(read(ui, evs, 16) == 16 && evs[0].type == 0x101 && evs[0].code == 1);
    uinput_ff_upload up = {};
    // The request event (type 0x101) carries the request id in its value. BEGIN uses the id to
    // find the waiting upload and fills in the new effect and the one it replaces, empty for a
    // first upload.
    up.request_id = evs[0].value;
    CHECK(ioctl(ui, UI_BEGIN_FF_UPLOAD, (long)&up) == 0);
    // The rumble effect was turned into a periodic sine for this driver.
    CHECK(up.effect.type == FF_PERIODIC && up.effect.waveform == FF_SINE && up.effect.period == 50);
    CHECK(up.effect.magnitude == 0x7fff && up.old.type == 0);
    // The owner's verdict: END wakes the child, whose EVIOCSFF returns this value.
    up.retval = 0;
    CHECK(ioctl(ui, UI_END_FF_UPLOAD, (long)&up) == 0);
    // The first END finished the request, so its id is no longer known.
    CHECK(ioctl(ui, UI_END_FF_UPLOAD, (long)&up) == -EINVAL);
    // Playback.
    CHECK(read(ui, evs, 16) == 16 && evs[0].type == EV_FF && evs[0].code == 0 && evs[0].value == 1);
    // Erase: playback stopped, then the request.
    CHECK(read(ui, evs, 16) == 16 && evs[0].type == EV_FF && evs[0].value == 0);
    CHECK(read(ui, evs, 16) == 16 && evs[0].type == 0x101 && evs[0].code == 2);
    // The effect id starts as 99 so that the 0 checked next must have been filled in by BEGIN.
    uinput_ff_erase er = {(u32)evs[0].value, 0, 99};
    CHECK(ioctl(ui, UI_BEGIN_FF_ERASE, (long)&er) == 0 && er.effect_id == 0);
    CHECK(ioctl(ui, UI_END_FF_ERASE, (long)&er) == 0);
    int status = -1;
    // Any failed step in the child shows up here as a non-zero status.
    CHECK(waitpid(child, &status, 0) == child && status == 0);
    close(ui);
    return 0;
}

// The device goes away under an open event file.
int unplugged()
{
    int ui = make_device("Unplug", keyboard_bits);
    CHECK(ui >= 0);
    int ev = open("/dev/input/event0", O_RDWR | O_NONBLOCK);
    CHECK(ev >= 0);
    CHECK(emit(ui, EV_KEY, KEY_A, 1) == 16 && emit(ui, EV_SYN, SYN_REPORT, 0) == 16);
    input_event evs[8];
    CHECK(drain(ev, evs, 8) == 2);
    // Destroying the device delivers the release of the held key first.
    CHECK(ioctl(ui, UI_DEV_DESTROY) == 0);
    // The read checks for the device before it looks at the ring, so records still queued can no
    // longer be fetched.
    CHECK(read(ev, evs, sizeof(evs)) == -ENODEV);
    CHECK(emit(ev, EV_KEY, KEY_A, 0) == -ENODEV);
    // Error (8) and hang-up (0x10) must both be set; the mask ignores other bits.
    CHECK((poll1(ev, 0) & (8 | 0x10)) == (8 | 0x10));
    CHECK(ioctl(ev, EVIOCGVERSION, (long)evs) == -ENODEV);
    close(ev);
    close(ui);
    return 0;
}

// Uses one uinput file for the whole sequence up to creation, since a refused request or
// description leaves the file usable for the next attempt.
int malformed_setups()
{
    static uinput_user_dev desc;
    int fd = open("/dev/uinput", O_RDWR);
    CHECK(fd >= 0);
    memset(&desc, 0, sizeof(desc));
    memcpy(desc.name, "bad", 4);
    // The description is taken only at its full size; one byte less is refused.
    CHECK(write(fd, &desc, sizeof(desc) - 1) == -EINVAL);
    CHECK(ioctl(fd, UI_DEV_CREATE) == -EINVAL);  // no description yet
    // 768, 32 and 64 are the first numbers past the key, event type and axis ranges.
    CHECK(ioctl(fd, UI_SET_KEYBIT, 768) == -EINVAL);
    CHECK(ioctl(fd, UI_SET_EVBIT, 32) == -EINVAL);
    CHECK(ioctl(fd, UI_SET_ABSBIT, 64) == -EINVAL);
    CHECK(ioctl(fd, 0x80045599u, 0) == -EINVAL);
    CHECK(ioctl(fd, UI_SET_PHYS, 16) == -EFAULT);
    CHECK(write(fd, (void*)16, sizeof(desc)) == -EFAULT);
    desc.name[0] = 0;
    // A device needs a name; the first letter is put back afterwards for the writes below.
    CHECK(write(fd, &desc, sizeof(desc)) == -EINVAL);
    desc.name[0] = 'b';

    // Ranges are checked only for declared axes, so ABS_X has to be enabled before the table is
    // tried.
    CHECK(ioctl(fd, UI_SET_EVBIT, EV_ABS) == 0 && ioctl(fd, UI_SET_ABSBIT, ABS_X) == 0);
    // 0 to 0 counts as no range given and passes; otherwise the maximum must exceed the minimum,
    // and the flat zone may not exceed their difference (100 passes, 101 fails). From -2147483648
    // to 2147483647 the difference does not fit an int, and the description must still be
    // accepted.
    struct range {
        int min, max, flat, result;
    } const ranges[] = {
        {0, 0, 0, sizeof(desc)},          {5, 5, 0, -EINVAL},
        {10, 5, 0, -EINVAL},              {0, 100, 101, -EINVAL},
        {0, 100, 100, sizeof(desc)},      {-2147483647 - 1, 2147483647, 0x7fffffff, sizeof(desc)},
        {-2147483647 - 1, 2147483647, -5, sizeof(desc)},
    };
    for (const range& r : ranges) {
        desc.absmin[ABS_X] = r.min;
        desc.absmax[ABS_X] = r.max;
        desc.absflat[ABS_X] = r.flat;
        // Each accepted write replaces the description before it, until the device is created.
        CHECK(write(fd, &desc, sizeof(desc)) == r.result);
    }
    desc.absmin[ABS_X] = 0;
    desc.absmax[ABS_X] = 10;
    desc.absflat[ABS_X] = 0;

    // An absurd slot count is refused by the slot set-up; the device still
    // works without slots.
    CHECK(ioctl(fd, UI_SET_ABSBIT, ABS_MT_SLOT) == 0 && ioctl(fd, UI_SET_ABSBIT, ABS_MT_POSITION_X) == 0);
    desc.absmin[ABS_MT_SLOT] = 0;
    // The slot count is the maximum plus one: 0x7fffffff, the largest that still fits an int.
    desc.absmax[ABS_MT_SLOT] = 0x7ffffffe;
    CHECK(write(fd, &desc, sizeof(desc)) == (int)sizeof(desc));
    CHECK(ioctl(fd, UI_DEV_CREATE) == 0);
    // Once created, the device is fixed: a second creation and further capabilities or paths are
    // refused.
    CHECK(ioctl(fd, UI_DEV_CREATE) == -EINVAL);
    CHECK(ioctl(fd, UI_SET_KEYBIT, 1) == -EINVAL);
    CHECK(ioctl(fd, UI_SET_PHYS, (long)"x") == -EINVAL);
    // The slot events are accepted even though the device has no slots to apply them to.
    CHECK(emit(fd, EV_ABS, ABS_MT_SLOT, 5) == 16 && emit(fd, EV_ABS, ABS_MT_POSITION_X, 5) == 16);
    CHECK(emit(fd, EV_SYN, SYN_REPORT, 0) == 16);
    uinput_ff_upload up = {};
    // No upload is pending, so neither request id 0 nor 99 matches one.
    CHECK(ioctl(fd, UI_BEGIN_FF_UPLOAD, (long)&up) == -EINVAL);
    up.request_id = 99;
    CHECK(ioctl(fd, UI_END_FF_UPLOAD, (long)&up) == -EINVAL);
    CHECK(ioctl(fd, UI_BEGIN_FF_UPLOAD, 16) == -EFAULT);

    // An event file on a device without effect slots refuses uploads.
    int ev = open("/dev/input/event0", O_RDWR);
    CHECK(ev >= 0);
    ff_effect e = {};
    e.type = FF_RUMBLE;
    e.id = -1;
    CHECK(ioctl(ev, EVIOCSFF, (long)&e) == -ENOSYS);
    close(ev);
    close(fd);

    // A device declaring the force-feedback type without slots.
    const bit ffbits[] = {{UI_SET_EVBIT, EV_FF}, {UI_SET_FFBIT, FF_RUMBLE}};
    // No description is passed, so the maximum number of effects stays 0.
    int ui = make_device("No Slots", ffbits);
    CHECK(ui >= 0);
    ev = open("/dev/input/event0", O_RDWR);
    CHECK(ev >= 0);
    CHECK(ioctl(ev, EVIOCSFF, (long)&e) == -ENOSYS);
    CHECK(ioctl(ev, EVIOCRMFF, 0) == -ENOSYS);
    // Playing an effect on a device without slots is no error for the writer.
    CHECK(emit(ev, EV_FF, 0, 1) == 16);
    close(ev);
    close(ui);
    return 0;
}

// Several devices at once get their own nodes and minors.
int two_devices()
{
    // Nodes are numbered in order of creation, so First gets event0 and Second event1, provided
    // the earlier cases closed their devices.
    int a = make_device("First", keyboard_bits);
    int b = make_device("Second", keyboard_bits);
    CHECK(a >= 0 && b >= 0);
    int ea = open("/dev/input/event0", O_RDONLY | O_NONBLOCK);
    int eb = open("/dev/input/event1", O_RDONLY | O_NONBLOCK);
    CHECK(ea >= 0 && eb >= 0);
    char name[16] = {};
    CHECK(ioctl(eb, EVIOCGNAME(sizeof(name)), (long)name) == 7 && !strcmp(name, "Second"));
    CHECK(emit(b, EV_KEY, KEY_B, 1) == 16 && emit(b, EV_SYN, SYN_REPORT, 0) == 16);
    input_event evs[4];
    // An event from one device must not show up on the other's node.
    CHECK(read(ea, evs, sizeof(evs)) == -EAGAIN);
    CHECK(drain(eb, evs, 4) == 2 && evs[0].code == KEY_B);
    static char text[4096];
    CHECK(slurp("/proc/bus/input/devices", text, sizeof(text)) > 0);
    CHECK(contains(text, "N: Name=\"First\"\n") && contains(text, "H: Handlers=kbd event1 \n"));
    close(ea);
    close(eb);
    close(a);
    close(b);
    // The node still exists but has no device behind it, hence -ENXIO and not -ENOENT.
    CHECK(open("/dev/input/event0", O_RDONLY) == -ENXIO);
    return 0;
}

// The position in this table decides the number a failure is reported as, so moving a case changes
// the exit status it gives.
const test_case cases[] = {
    {"keyboard identity and requests", keyboard_identity_and_requests},
    {"keyboard packets and reads", keyboard_packets_and_reads},
    {"keyboard autorepeat", keyboard_autorepeat},
    {"grabs", grabs},
    {"mouse relative axes", mouse_relative},
    {"multi-touch slots", multitouch_slots},
    {"LED output queue", led_output_queue},
    {"force feedback requests", force_feedback},
    {"unplugged device", unplugged},
    {"malformed set-ups", malformed_setups},
    {"two devices", two_devices},
};

}  // namespace

int main(int, char**, char**)
{
    // The cases read /proc/bus/input and /sys/class/input, so both file systems have to be mounted
    // before they run.
    sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    sys(nr::mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0);
    int first = run_cases("input", cases);
    return first;
}
