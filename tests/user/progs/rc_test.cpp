// Remote control end to end: pulse and space timings of every protocol,
// with noise and broken frames, fed to the raw receiver rc0 of the test
// source (tests/user/rc/ir_source.cpp, keymap "rc-rc6-mce"); scancodes and
// keys read back from /dev/input/event0 (the receiver) and event1 (its
// keyboard/mouse device), the "protocols" attribute switching decoders and
// the keymap changed through the event device.
// Run as /init; the exit status is the number of the first failed case.
#include "../rt/utest.h"

namespace {

using namespace utest;
typedef unsigned short u16;
typedef unsigned char u8;

constexpr long NR_IOCTL = 4054;
constexpr int EINVAL = 22;
constexpr int O_NONBLOCK = 0x80;
constexpr unsigned EVIOCGKEYCODE = 0x40084504u, EVIOCSKEYCODE = 0x80084504u;
constexpr int EV_SYN = 0, EV_KEY = 1, EV_REL = 2, EV_MSC = 4, MSC_SCAN = 4;

struct input_event {
    int sec, usec;
    u16 type, code;
    int value;
};

int ioctl(int fd, unsigned cmd, long arg = 0) { return sys(NR_IOCTL, fd, cmd, arg); }

void sleep_ms(int ms)
{
    struct {
        long sec, nsec;
    } ts = {ms / 1000, (ms % 1000) * 1000000L};
    sys(nr::nanosleep, (long)&ts, 0);
}

// A train of timings in the text the test source takes.
struct train {
    char text[4000];
    int len = 0;
    int level = -1;  // level of the timing being built, -1 none
    unsigned acc = 0;

    void flush()
    {
        if (level >= 0)
            len += snprintf(text + len, sizeof(text) - len, "%c%u ", level ? '+' : '-', acc);
        level = -1;
        acc = 0;
    }
    // Adds a timing; equal levels in a row make one longer timing, as a
    // receiver reports them.
    train& add(int pulse, unsigned ns)
    {
        if (level >= 0 && level != pulse)
            flush();
        level = pulse;
        acc += ns;
        return *this;
    }
    train& p(unsigned ns) { return add(1, ns); }
    train& s(unsigned ns) { return add(0, ns); }
    train& raw(const char* t)
    {
        flush();
        len += snprintf(text + len, sizeof(text) - len, "%s ", t);
        return *this;
    }
    // Manchester bits: "one" is pulse-then-space when pulse_first.
    train& manchester(unsigned value, int nbits, unsigned half, bool one_pulse_first)
    {
        for (int i = nbits - 1; i >= 0; i--) {
            bool bit = (value >> i) & 1;
            bool first_pulse = bit == one_pulse_first;
            add(first_pulse, half);
            add(!first_pulse, half);
        }
        return *this;
    }
};

int send(train& t)
{
    t.flush();
    int fd = open("/sys/devices/platform/ir-test-source/timings", O_WRONLY);
    if (fd < 0)
        return fd;
    int n = write(fd, t.text, t.len);
    close(fd);
    sleep_ms(30);
    return n == t.len ? 0 : -1;
}

// Events read now from an event device, without synchronisation reports.
int events(int fd, input_event* evs, int max)
{
    input_event buf[128];
    int n = read(fd, buf, sizeof(buf));
    if (n < 0)
        return 0;
    int k = 0;
    for (int i = 0; i < n / (int)sizeof(input_event) && k < max; i++)
        if (buf[i].type != EV_SYN)
            evs[k++] = buf[i];
    return k;
}

// The scancodes reported in evs, in order.
int scans(const input_event* evs, int n, unsigned* out)
{
    int k = 0;
    for (int i = 0; i < n; i++)
        if (evs[i].type == EV_MSC && evs[i].code == MSC_SCAN)
            out[k++] = evs[i].value;
    return k;
}

bool contains(const char* hay, const char* needle)
{
    size_t n = strlen(needle);
    for (; *hay; hay++)
        if (!memcmp(hay, needle, n))
            return true;
    return false;
}

int open_rc()
{
    int fd = open("/dev/input/event0", O_RDWR | O_NONBLOCK);
    input_event evs[64];
    sleep_ms(300);  // a key still held by an earlier case is released
    events(fd, evs, 64);
    return fd;
}

int write_protocols(const char* text)
{
    int fd = open("/sys/class/rc/rc0/protocols", O_WRONLY);
    if (fd < 0)
        return fd;
    int n = write(fd, text, strlen(text));
    close(fd);
    return n;
}

// Frame builders.  NEC: 9 ms pulse, 4.5 ms space, 32 bits least
// significant first, trailer pulse.
void nec(train& t, u8 a, u8 na, u8 c, u8 nc, unsigned header = 9000000)
{
    t.p(header).s(4500000);
    u8 bytes[4] = {a, na, c, nc};
    for (u8 b : bytes)
        for (int i = 0; i < 8; i++)
            t.p(562500).s((b >> i) & 1 ? 1687500 : 562500);
    t.p(562500).s(40000000);
}

void nec_repeat(train& t) { t.p(9000000).s(2250000).p(562500).s(40000000); }

// RC-5: start bit, field bit, toggle, 5 system bits, 6 command bits.
void rc5(train& t, unsigned system, unsigned command, bool toggle, bool field = true)
{
    unsigned bits = 1u << 13 | (field ? 1u << 12 : 0) | (toggle ? 1u << 11 : 0) | (system & 0x1f) << 6 |
                    (command & 0x3f);
    t.s(888888);  // the line is idle before the first half-bit
    t.manchester(bits, 14, 888888, false);
    t.s(20000000);
}

// RC-6 mode 6A, 32 bits: leader, start bit, mode 6, trailer bit 0, body.
void rc6_6a(train& t, unsigned body)
{
    t.p(2666664).s(888888);
    t.manchester(0xe, 4, 444444, true);
    t.s(888888).p(888888);
    t.manchester(body, 32, 444444, true);
    t.s(20000000);
}

void rc6_mode0(train& t, unsigned body, bool toggle)
{
    t.p(2666664).s(888888);
    t.manchester(0x8, 4, 444444, true);
    if (toggle)
        t.p(888888).s(888888);
    else
        t.s(888888).p(888888);
    t.manchester(body, 16, 444444, true);
    t.s(20000000);
}

void jvc_bits(train& t, u8 a, u8 c)
{
    u8 bytes[2] = {a, c};
    for (u8 b : bytes)
        for (int i = 0; i < 8; i++)
            t.p(525000).s((b >> i) & 1 ? 1575000 : 525000);
    t.p(525000).s(22000000);
}

void sony12(train& t, unsigned command, unsigned device)
{
    t.p(2400000).s(600000);
    unsigned bits = (command & 0x7f) | (device & 0x1f) << 7;
    for (int i = 0; i < 12; i++) {
        t.p((bits >> i) & 1 ? 1200000 : 600000);
        t.s(i == 11 ? 15000000 : 600000);
    }
}

void rc5_sz(train& t, unsigned bits14)
{
    t.s(888888);
    t.manchester(1u << 14 | (bits14 & 0x3fff), 15, 888888, false);
    t.s(20000000);
}

void sanyo(train& t, unsigned address, u8 command, u8 not_command)
{
    t.p(9000000).s(4500000);
    auto field = [&](unsigned v, int n) {
        for (int i = 0; i < n; i++)
            t.p(562500).s((v >> i) & 1 ? 1687500 : 562500);
    };
    field(address, 13);
    field(~address, 13);
    field(command, 8);
    field(not_command, 8);
    t.p(562500).s(40000000);
}

// MCE keyboard: 8-unit prefix pulse, 5 header bits (mode 4), 32 bits.
void mce_kbd(train& t, u8 keydata, u8 shiftmask)
{
    t.p(2666664);
    t.manchester(0x04, 5, 333333, true);
    t.manchester((unsigned)keydata << 8 | shiftmask, 32, 333333, true);
    t.s(20000000);
}

int nec_frames_and_noise()
{
    int fd = open_rc();
    CHECK(fd >= 0);
    train t;
    // Noise, then a frame cut off after ten bits, then good frames.
    t.raw("+100000 -3000000 +20000000 -700000 +400000");
    t.p(9000000).s(4500000);
    for (int i = 0; i < 10; i++)
        t.p(562500).s(562500);
    t.s(30000000);
    nec(t, 0x00, 0xff, 0x0c, 0xf3);
    CHECK(send(t) == 0);
    input_event evs[64];
    unsigned sc[16];
    int n = events(fd, evs, 64);
    CHECK(scans(evs, n, sc) == 1 && sc[0] == 0x000c);

    // A repeat code while no key is held reports nothing new but the scan
    // of the held frame: the keymap has no key for 0x000c, so none is held.
    train r;
    nec_repeat(r);
    CHECK(send(r) == 0);
    n = events(fd, evs, 64);
    CHECK(scans(evs, n, sc) == 0);

    // Extended address, then a bad command inverse (the raw 32 bits).
    train e;
    nec(e, 0x12, 0x34, 0x0c, 0xf3);
    nec(e, 0x12, 0xed, 0x0c, 0x00);
    CHECK(send(e) == 0);
    n = events(fd, evs, 64);
    CHECK(scans(evs, n, sc) == 2);
    CHECK(sc[0] == 0x12340c);
    CHECK(sc[1] == 0x48b73000);
    // NEC-X: a 4.5 ms header; a frame that stops after its first bit with
    // a long space is its repeat.
    train x;
    nec(x, 0x12, 0xed, 0x0c, 0xf3, 4500000);
    x.p(4500000).s(4500000).p(562500).s(1687500).p(562500).s(40000000);
    CHECK(send(x) == 0);
    n = events(fd, evs, 64);
    CHECK(scans(evs, n, sc) == 2 && sc[0] == 0x120c);
    // A header of exactly 10.125 ms is refused.
    train h;
    nec(h, 0x00, 0xff, 0x0c, 0xf3, 10125000);
    nec(h, 0x00, 0xff, 0x0d, 0xf2, 10124999);
    CHECK(send(h) == 0);
    n = events(fd, evs, 64);
    CHECK(scans(evs, n, sc) == 1 && sc[0] == 0x000d);
    close(fd);
    return 0;
}

int rc6_keys_through_keymap()
{
    int fd = open_rc();
    CHECK(fd >= 0);
    train t;
    rc6_6a(t, 0x800f840c);  // toggle bit set
    CHECK(send(t) == 0);
    input_event evs[64];
    int n = events(fd, evs, 64);
    CHECK(n == 2);
    CHECK(evs[0].type == EV_MSC && evs[0].value == (int)0x800f040c);
    CHECK(evs[1].type == EV_KEY && evs[1].code == 142 && evs[1].value == 1);

    // The same frame again is the same press; a flipped toggle is a new one.
    train again;
    rc6_6a(again, 0x800f840c);
    CHECK(send(again) == 0);
    n = events(fd, evs, 64);
    CHECK(n == 1 && evs[0].type == EV_MSC);
    train flip;
    rc6_6a(flip, 0x800f040c);
    CHECK(send(flip) == 0);
    n = events(fd, evs, 64);
    CHECK(n == 3);
    CHECK(evs[0].type == EV_KEY && evs[0].code == 142 && evs[0].value == 0);
    CHECK(evs[1].type == EV_MSC);
    CHECK(evs[2].type == EV_KEY && evs[2].code == 142 && evs[2].value == 1);
    // Released 250 ms after the last frame.
    sleep_ms(300);
    n = events(fd, evs, 64);
    CHECK(n == 1 && evs[0].type == EV_KEY && evs[0].code == 142 && evs[0].value == 0);

    // Mode 0 (16 bits) and a 40-bit mode 6A frame, which is refused.
    train m;
    rc6_mode0(m, 0x1234, true);
    m.p(2666664).s(888888);
    m.manchester(0xe, 4, 444444, true);
    m.s(888888).p(888888);
    m.manchester(0x800f0410, 32, 444444, true);
    m.manchester(0xff, 8, 444444, true);
    m.s(20000000);
    CHECK(send(m) == 0);
    unsigned sc[8];
    n = events(fd, evs, 64);
    CHECK(scans(evs, n, sc) == 1 && sc[0] == 0x1234);
    close(fd);
    return 0;
}

int rc5_jvc_sony_sz_sanyo()
{
    int fd = open_rc();
    CHECK(fd >= 0);
    input_event evs[64];
    unsigned sc[16];
    train t;
    rc5(t, 5, 0x35, true);
    rc5(t, 5, 0x35, true, false);
    CHECK(send(t) == 0);
    int n = events(fd, evs, 64);
    CHECK(scans(evs, n, sc) == 2 && sc[0] == 0x0535 && sc[1] == 0x0575);

    // JVC: a frame and its header-less repeat: a key-down and a repeat
    // that keeps the key held.
    u32 kc[2] = {0x0317, 48};
    CHECK(ioctl(fd, EVIOCSKEYCODE, (long)kc) == 0);
    train j;
    j.p(8400000).s(4200000);
    jvc_bits(j, 0x03, 0x17);
    jvc_bits(j, 0x03, 0x17);
    CHECK(send(j) == 0);
    n = events(fd, evs, 64);
    CHECK(scans(evs, n, sc) == 2 && sc[0] == 0x0317 && sc[1] == 0x0317);
    CHECK(n == 3 && evs[1].type == EV_KEY && evs[1].code == 48 && evs[1].value == 1);
    kc[1] = 0;
    CHECK(ioctl(fd, EVIOCSKEYCODE, (long)kc) == 0);
    sleep_ms(300);
    events(fd, evs, 64);

    train s;
    sony12(s, 0x15, 0x01);
    CHECK(send(s) == 0);
    n = events(fd, evs, 64);
    CHECK(scans(evs, n, sc) == 1 && sc[0] == 0x010015);

    train z;
    rc5_sz(z, 0x28c0);
    CHECK(send(z) == 0);
    n = events(fd, evs, 64);
    CHECK(scans(evs, n, sc) == 1 && sc[0] == 0x28c0);

    // Sanyo: a good frame, and one whose command check fails (dropped).
    train y;
    sanyo(y, 0x0112, 0x34, 0xcb);
    sanyo(y, 0x0112, 0x35, 0x00);
    CHECK(send(y) == 0);
    n = events(fd, evs, 64);
    CHECK(scans(evs, n, sc) == 1 && sc[0] == 0x1234);

    // A frame cut short by a reset decodes to nothing, the next one does.
    train cut;
    cut.p(2400000).s(600000).p(1200000).s(600000).p(600000);
    cut.raw("r");
    sony12(cut, 0x15, 0x01);
    CHECK(send(cut) == 0);
    n = events(fd, evs, 64);
    CHECK(scans(evs, n, sc) == 1 && sc[0] == 0x010015);
    close(fd);
    return 0;
}

int mce_keyboard()
{
    int fd = open("/dev/input/event1", O_RDWR | O_NONBLOCK);
    CHECK(fd >= 0);
    static char name[128];
    CHECK(slurp("/sys/class/input/input1/name", name, sizeof(name)) > 0);
    CHECK(!strcmp(name, "MCE IR Keyboard/Mouse (ir-test-source)\n"));
    input_event evs[64];
    events(fd, evs, 64);
    train t;
    mce_kbd(t, 0x04, 0x02);
    CHECK(send(t) == 0);
    int n = events(fd, evs, 64);
    CHECK(n == 2);
    CHECK(evs[0].type == EV_KEY && evs[0].code == 42 && evs[0].value == 1);
    CHECK(evs[1].type == EV_KEY && evs[1].code == 30 && evs[1].value == 1);
    sleep_ms(150);
    n = events(fd, evs, 64);
    CHECK(n == 2);
    CHECK(evs[0].code == 42 && evs[0].value == 0);
    CHECK(evs[1].code == 30 && evs[1].value == 0);
    // Mouse: x bits 0x7f are -1.
    train m;
    m.p(2666664);
    m.manchester(0x01, 5, 333333, true);
    m.manchester(0x7f << 7 | 2 << 14 | 1 << 5, 29, 333333, true);
    m.s(20000000);
    CHECK(send(m) == 0);
    n = events(fd, evs, 64);
    CHECK(n >= 3);
    CHECK(evs[0].type == EV_REL && evs[0].code == 0 && evs[0].value == -1);
    CHECK(evs[1].type == EV_REL && evs[1].code == 1 && evs[1].value == 2);
    CHECK(evs[2].type == EV_KEY && evs[2].code == 0x110 && evs[2].value == 1);
    close(fd);
    return 0;
}

int protocols_attribute()
{
    static char text[256];
    CHECK(slurp("/sys/class/rc/rc0/protocols", text, sizeof(text)) > 0);
    CHECK(!strcmp(text, "[rc-5] [nec] [rc-6] [jvc] [sony] [rc-5-sz] [sanyo] [mce_kbd]\n"));
    CHECK(write_protocols("NEC\n") == 4);
    CHECK(slurp("/sys/class/rc/rc0/protocols", text, sizeof(text)) > 0);
    CHECK(!strcmp(text, "rc-5 [nec] rc-6 jvc sony rc-5-sz sanyo mce_kbd\n"));
    CHECK(write_protocols("nec foo") == -EINVAL);
    CHECK(write_protocols("\n") == -EINVAL);
    CHECK(slurp("/sys/class/rc/rc0/protocols", text, sizeof(text)) > 0);
    CHECK(!strcmp(text, "rc-5 [nec] rc-6 jvc sony rc-5-sz sanyo mce_kbd\n"));

    // Only NEC decodes now.
    int fd = open_rc();
    CHECK(fd >= 0);
    input_event evs[64];
    unsigned sc[8];
    train t;
    rc6_6a(t, 0x800f0410);
    nec(t, 0x00, 0xff, 0x0c, 0xf3);
    CHECK(send(t) == 0);
    int n = events(fd, evs, 64);
    CHECK(scans(evs, n, sc) == 1 && sc[0] == 0x000c);

    CHECK(write_protocols("+rc-6 +sony") == 11);
    CHECK(slurp("/sys/class/rc/rc0/protocols", text, sizeof(text)) > 0);
    CHECK(!strcmp(text, "rc-5 [nec] [rc-6] jvc [sony] rc-5-sz sanyo mce_kbd\n"));
    CHECK(write_protocols("-rc-6") == 5);
    CHECK(slurp("/sys/class/rc/rc0/protocols", text, sizeof(text)) > 0);
    CHECK(!strcmp(text, "rc-5 [nec] rc-6 jvc [sony] rc-5-sz sanyo mce_kbd\n"));
    CHECK(write_protocols("none") == 4);
    CHECK(slurp("/sys/class/rc/rc0/protocols", text, sizeof(text)) > 0);
    CHECK(!strcmp(text, "rc-5 nec rc-6 jvc sony rc-5-sz sanyo mce_kbd\n"));
    train u;
    nec(u, 0x00, 0xff, 0x0c, 0xf3);
    CHECK(send(u) == 0);
    n = events(fd, evs, 64);
    CHECK(scans(evs, n, sc) == 0);
    // A long request is taken whole: 25 times "+nec " and then "+sony".
    static char many[160];
    for (int i = 0; i < 25; i++)
        memcpy(many + 5 * i, "+nec ", 5);
    memcpy(many + 125, "+sony", 6);
    CHECK(write_protocols(many) == 130);
    CHECK(slurp("/sys/class/rc/rc0/protocols", text, sizeof(text)) > 0);
    CHECK(!strcmp(text, "rc-5 [nec] rc-6 jvc [sony] rc-5-sz sanyo mce_kbd\n"));
    CHECK(write_protocols("+rc-5 +nec +rc-6 +jvc +sony +rc-5-sz +sanyo +mce_kbd\n") > 0);
    close(fd);

    // The class and the receiver's uevent variables.
    CHECK(slurp("/sys/class/rc/rc0/uevent", text, sizeof(text)) > 0);
    CHECK(contains(text, "NAME=rc-rc6-mce\n") && contains(text, "DRV_NAME=ir-test-source\n"));
    CHECK(slurp("/sys/module/rc_core/parameters/debug", text, sizeof(text)) > 0 && !strcmp(text, "0\n"));
    return 0;
}

int keymap_through_event_device()
{
    int fd = open_rc();
    CHECK(fd >= 0);
    u32 kc[2] = {0x800f040c, 0};
    CHECK(ioctl(fd, EVIOCGKEYCODE, (long)kc) == 0 && kc[1] == 142);
    kc[0] = 0x000c;
    CHECK(ioctl(fd, EVIOCGKEYCODE, (long)kc) == 0 && kc[1] == 0);
    kc[1] = 30;
    CHECK(ioctl(fd, EVIOCSKEYCODE, (long)kc) == 0);
    kc[1] = 0;
    CHECK(ioctl(fd, EVIOCGKEYCODE, (long)kc) == 0 && kc[1] == 30);
    train t;
    nec(t, 0x00, 0xff, 0x0c, 0xf3);
    CHECK(send(t) == 0);
    input_event evs[64];
    int n = events(fd, evs, 64);
    CHECK(n == 2 && evs[1].type == EV_KEY && evs[1].code == 30 && evs[1].value == 1);
    // A repeat code keeps the key held past 250 ms.
    sleep_ms(150);
    train r;
    nec_repeat(r);
    CHECK(send(r) == 0);
    sleep_ms(150);
    // The repeat code reports the held scancode, and its trailer the held
    // frame again, which is the same press.
    n = events(fd, evs, 64);
    CHECK(n == 2 && evs[0].type == EV_MSC && evs[0].value == 0x000c && evs[1].value == 0x000c);
    sleep_ms(200);
    n = events(fd, evs, 64);
    CHECK(n == 1 && evs[0].type == EV_KEY && evs[0].code == 30 && evs[0].value == 0);
    // Mapping to 0 deletes the entry again.
    kc[1] = 0;
    CHECK(ioctl(fd, EVIOCSKEYCODE, (long)kc) == 0);
    kc[1] = 99;
    CHECK(ioctl(fd, EVIOCGKEYCODE, (long)kc) == 0 && kc[1] == 0);
    // A bad pointer is refused without harm.
    CHECK(ioctl(fd, EVIOCGKEYCODE, 16) < 0);
    close(fd);
    return 0;
}

int write_file(const char* path, const char* text)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return fd;
    int n = write(fd, text, strlen(text));
    close(fd);
    return n;
}

int hardware_decoder()
{
    static char text[256];
    CHECK(slurp("/sys/class/rc/rc1/protocols", text, sizeof(text)) > 0);
    CHECK(!strcmp(text, "[rc-5] nec rc-6\n"));
    CHECK(write_file("/sys/class/rc/rc1/protocols", "+nec") == 4);
    CHECK(slurp("/sys/class/rc/rc1/protocols", text, sizeof(text)) > 0);
    CHECK(!strcmp(text, "[rc-5] [nec] rc-6\n"));
    // The receiver refuses what its hardware cannot do.
    CHECK(write_file("/sys/class/rc/rc1/protocols", "+sony") == -EINVAL);
    CHECK(write_file("/sys/class/rc/rc1/protocols", "bogus") == -EINVAL);
    CHECK(slurp("/sys/class/rc/rc1/protocols", text, sizeof(text)) > 0);
    CHECK(!strcmp(text, "[rc-5] [nec] rc-6\n"));
    CHECK(slurp("/sys/class/rc/rc1/uevent", text, sizeof(text)) > 0 && contains(text, "NAME=rc-hauppauge\n"));

    // Scancodes from the hardware go through the keymap to event2.
    int fd = open("/dev/input/event2", O_RDWR | O_NONBLOCK);
    CHECK(fd >= 0);
    input_event evs[16];
    events(fd, evs, 16);
    CHECK(write_file("/sys/devices/platform/ir-test-source/scancode", "0x0c36 1") > 0);
    int n = events(fd, evs, 16);
    CHECK(n == 2 && evs[0].type == EV_MSC && evs[0].value == 0x0c36);
    CHECK(evs[1].type == EV_KEY && evs[1].code == 413 && evs[1].value == 1);
    sleep_ms(300);
    n = events(fd, evs, 16);
    CHECK(n == 1 && evs[0].type == EV_KEY && evs[0].code == 413 && evs[0].value == 0);
    close(fd);
    return 0;
}

const test_case cases[] = {
    {"NEC frames and noise", nec_frames_and_noise},
    {"RC-6 keys through the keymap", rc6_keys_through_keymap},
    {"RC-5, JVC, Sony, RC-5-SZ, Sanyo", rc5_jvc_sony_sz_sanyo},
    {"MCE keyboard and mouse", mce_keyboard},
    {"protocols attribute", protocols_attribute},
    {"keymap through the event device", keymap_through_event_device},
    {"hardware decoder", hardware_decoder},
};

}  // namespace

int main(int, char**, char**)
{
    sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    sys(nr::mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0);
    return run_cases("rc", cases);
}
