// The emulator's low-speed USB keyboard (3f1a:0301 on root port 2, handed
// to the OHCI companion) as an input device: its key presses read from
// /dev/input/event0 and its raw reports from /dev/hidraw0, its LEDs set,
// and the keyboard pulled out while the event device is open.  Run as /init; the exit status is the number of the
// first failed case.
#include "../rt/utest.h"

namespace {

using namespace utest;
typedef unsigned short u16;
typedef unsigned char u8;

constexpr long NR_IOCTL = 4054, NR_POLL = 4188;
constexpr int ENODEV = 19;
constexpr unsigned EVIOCGID = 0x40084502u;
constexpr unsigned EVIOCGNAME(unsigned len) { return 0x40004506u | len << 16; }
constexpr unsigned EVIOCGPHYS(unsigned len) { return 0x40004507u | len << 16; }
constexpr int EV_KEY = 1, EV_LED = 0x11, LED_CAPSL = 1;
constexpr int KEY_A = 30, KEY_B = 48, KEY_ENTER = 28;
constexpr int POLLIN = 0x1, POLLERR = 0x8, POLLHUP = 0x10;

struct input_event {
    int sec, usec;
    u16 type, code;
    int value;
};
static_assert(sizeof(input_event) == 16);
struct input_id {
    u16 bustype, vendor, product, version;
};
struct pollfd {
    int fd;
    short events, revents;
};

constexpr long NR_MKNOD = 4014;
constexpr int EINVAL = 22, ENOTTY = 25;
struct hidraw_devinfo {
    unsigned bustype;
    short vendor, product;
};
struct hidraw_report_descriptor {
    unsigned size;
    u8 value[4096];
};
constexpr unsigned HIDIOCGRDESCSIZE = 0x40044801u, HIDIOCGRDESC = 0x50044802u, HIDIOCGRAWINFO = 0x40084803u;
constexpr unsigned HIDIOCGRAWNAME(unsigned len) { return 0x40004804u | len << 16; }

int ioctl(int fd, unsigned cmd, void* arg) { return sys(NR_IOCTL, fd, cmd, (long)arg); }

void sleep_ms(long ms)
{
    long ts[2] = {ms / 1000, (ms % 1000) * 1000000};
    sys(nr::nanosleep, (long)ts, 0);
}

bool contains(const char* hay, const char* needle)
{
    size_t n = strlen(needle);
    for (; *hay; hay++)
        if (!memcmp(hay, needle, n))
            return true;
    return false;
}

// The keyboard shows up some seconds into the boot, after enumeration.
int open_keyboard()
{
    for (int t = 0; t < 200; t++) {
        int fd = open("/dev/input/event0", O_RDWR);
        if (fd >= 0)
            return fd;
        sleep_ms(50);
    }
    return -1;
}

int case_identity()
{
    int ev = open_keyboard();
    CHECK(ev >= 0);
    char name[64] = {};
    CHECK(ioctl(ev, EVIOCGNAME(sizeof(name)), name) > 0);
    CHECK(!strcmp(name, "QSIM USB Keyboard"));
    char phys[64] = {};
    CHECK(ioctl(ev, EVIOCGPHYS(sizeof(phys)), phys) > 0);
    CHECK(contains(phys, "usb-") && contains(phys, "/input0"));
    input_id id = {};
    CHECK(ioctl(ev, EVIOCGID, &id) == 0);
    CHECK(id.bustype == 3 && id.vendor == 0x3f1a && id.product == 0x0301);
    static char devices[8192];
    slurp("/proc/bus/input/devices", devices, sizeof(devices));
    CHECK(contains(devices, "N: Name=\"QSIM USB Keyboard\""));
    static char usb[16384];
    slurp("/proc/bus/usb/devices", usb, sizeof(usb));
    CHECK(contains(usb, "Cls=03(HID  ) Sub=01 Prot=01 Driver=usbhid"));
    close(ev);
    return 0;
}

int case_keys()
{
    int ev = open_keyboard();
    CHECK(ev >= 0);
    // The interrupt endpoint halts, then a few transactions go unanswered:
    // the transport clears the halt and polls again after the errors.
    printf("usb keyboard tests: stalling the keyboard\n");
    sleep_ms(500);
    printf("usb keyboard tests: failing transactions\n");
    sleep_ms(1000);
    printf("usb keyboard tests: typing\n");
    // "ab\n" from the script: a press and a release for each key, in order.
    const int want[][2] = {{KEY_A, 1}, {KEY_A, 0}, {KEY_B, 1}, {KEY_B, 0}, {KEY_ENTER, 1}, {KEY_ENTER, 0}};
    int next = 0;
    for (int t = 0; t < 100 && next < 6; t++) {
        pollfd p = {ev, POLLIN, 0};
        if (sys(NR_POLL, (long)&p, 1, 100) != 1)
            continue;
        input_event evs[16];
        int n = read(ev, evs, sizeof(evs));
        CHECK(n > 0 && n % 16 == 0);
        for (int i = 0; i < n / 16; i++) {
            if (evs[i].type != EV_KEY)
                continue;
            CHECK(next < 6);
            CHECK(evs[i].code == want[next][0] && evs[i].value == want[next][1]);
            next++;
        }
    }
    CHECK(next == 6);
    // Caps Lock on: the LED report goes out to the device.
    input_event led = {0, 0, EV_LED, LED_CAPSL, 1};
    CHECK(write(ev, &led, sizeof(led)) == sizeof(led));
    sleep_ms(100);
    close(ev);
    return 0;
}

// The keyboard's raw node: its identity and descriptor, and the boot
// reports of a key press and release read whole.
int case_raw()
{
    int ev = open_keyboard();
    CHECK(ev >= 0);
    char devno[16] = {};
    CHECK(slurp("/sys/class/hidraw/hidraw0/dev", devno, sizeof(devno)) > 0);
    unsigned major = 0, minor = 0;
    const char* c = devno;
    while (*c >= '0' && *c <= '9')
        major = major * 10 + (*c++ - '0');
    CHECK(*c++ == ':');
    while (*c >= '0' && *c <= '9')
        minor = minor * 10 + (*c++ - '0');
    CHECK(sys(NR_MKNOD, (long)"/dev/hidraw0", 020600, (long)(major << 8 | minor)) == 0);
    int raw = open("/dev/hidraw0", O_RDWR);
    CHECK(raw >= 0);

    hidraw_devinfo info = {};
    CHECK(ioctl(raw, HIDIOCGRAWINFO, &info) == 0);
    CHECK(info.bustype == 3 && (u16)info.vendor == 0x3f1a && (u16)info.product == 0x0301);
    int size = 0;
    CHECK(ioctl(raw, HIDIOCGRDESCSIZE, &size) == 0 && size > 0 && size < 4096);
    static hidraw_report_descriptor desc;
    desc.size = size;
    CHECK(ioctl(raw, HIDIOCGRDESC, &desc) == 0);
    CHECK(desc.value[0] == 0x05 && desc.value[1] == 0x01);  // generic desktop page
    char name[64] = {};
    CHECK(ioctl(raw, HIDIOCGRAWNAME(sizeof(name)), name) == (int)strlen("QSIM USB Keyboard") + 1);
    CHECK(!strcmp(name, "QSIM USB Keyboard"));
    // Bad sizes and requests are refused.
    desc.size = 4096;
    CHECK(ioctl(raw, HIDIOCGRDESC, &desc) == -EINVAL);
    CHECK(ioctl(raw, 0x40004809u | 4 << 16, name) == -ENOTTY);
    // The USB transport takes no output reports through the raw node.
    CHECK(write(raw, name, 2) == -ENODEV);

    printf("usb keyboard tests: raw typing\n");
    // "c": a report with usage 0x06, then one with no key.
    u8 report[16];
    bool pressed = false, released = false;
    for (int t = 0; t < 100 && !released; t++) {
        pollfd p = {raw, POLLIN, 0};
        if (sys(NR_POLL, (long)&p, 1, 100) != 1)
            continue;
        int n = read(raw, report, sizeof(report));
        CHECK(n == 8);
        if (report[2] == 0x06)
            pressed = true;
        else if (pressed && report[2] == 0)
            released = true;
    }
    CHECK(pressed && released);
    close(raw);
    close(ev);
    return 0;
}

int case_unplug()
{
    int ev = open_keyboard();
    CHECK(ev >= 0);
    printf("usb keyboard tests: pulling the keyboard\n");
    pollfd p = {ev, 0, 0};
    int n = 0;
    for (int t = 0; t < 100 && !(p.revents & (POLLERR | POLLHUP)); t++)
        n = sys(NR_POLL, (long)&p, 1, 100);
    CHECK(n == 1 && (p.revents & (POLLERR | POLLHUP)));
    input_event evs[4];
    CHECK(read(ev, evs, sizeof(evs)) == -ENODEV);
    close(ev);
    CHECK(open("/dev/input/event0", O_RDONLY) < 0);
    // Put back, it is an input device again.
    int fd = open_keyboard();
    CHECK(fd >= 0);
    close(fd);
    return 0;
}

const test_case cases[] = {
    {"identity", case_identity},
    {"key presses", case_keys},
    {"raw reports", case_raw},
    {"unplug and replug", case_unplug},
};

} // namespace

int main(int, char**, char**)
{
    sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    sys(nr::mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0);
    return run_cases("usb keyboard", cases);
}
