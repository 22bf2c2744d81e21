// A Bluetooth keyboard in range of hci0 (00:1A:3F:12:34:56): the emulated
// peer 00:1A:3F:00:00:07 is a HID keyboard the script types on.  The
// program finds it by discovery, pairs with it, opens its HID control and interrupt channels, and
// hands them to the kernel through the HIDP control socket: first as a
// boot-protocol session (the kernel's own keyboard), which ends when the
// keyboard pulls its virtual cable, then as a HID device with a boot keyboard's report descriptor, which
// ends when the keyboard leaves.  Every key the script typed arrives on
// the session's input device, in order.  Run as /init; the exit status is
// the number of the first failed case.
#include "bt_client.h"

namespace {

using namespace btc;

constexpr u8 kKeyboard[6] = {0x07, 0x00, 0x00, 0x3f, 0x1a, 0x00};
constexpr int EUNATCH = 42, ENOENT = 2, ENODEV = 19;
constexpr u16 OP_SET_POWERED = 0x0005, OP_SET_CONNECTABLE = 0x0007, OP_SET_PAIRABLE = 0x0009,
              OP_SET_SSP = 0x000b, OP_LOAD_LINK_KEYS = 0x0012, OP_PAIR_DEVICE = 0x0019,
              OP_START_DISCOVERY = 0x0023;
constexpr u16 EV_DEVICE_FOUND = 0x0012, EV_DISCOVERING = 0x0013;

struct input_event {
    int sec, usec;
    u16 type, code;
    int value;
};

// A boot keyboard's report descriptor: modifiers, a reserved byte, five
// LEDs and six key usages.
constexpr u8 kBootKeyboard[] = {
    0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x05, 0x07, 0x19, 0xe0, 0x29, 0xe7, 0x15, 0x00, 0x25, 0x01,
    0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
    0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
    0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xc0,
};

Control ctl;
int hidp = -1;

int l2_connect(u16 psm)
{
    int fd = sys(NR_SOCKET, AF_BLUETOOTH, SOCK_SEQPACKET, BTPROTO_L2CAP);
    if (fd < 0)
        return fd;
    sockaddr_l2 a = {AF_BLUETOOTH, psm, {}, 0, 0, 0};
    memcpy(a.bdaddr, kKeyboard, 6);
    int err = sys(NR_CONNECT, fd, (long)&a, sizeof(a));
    if (err < 0) {
        close(fd);
        return err;
    }
    return fd;
}

int sessions()
{
    hidp_conninfo list[2];
    hidp_connlist_req cl = {2, list};
    if (ioctl(hidp, HIDPGETCONNLIST, &cl) < 0)
        return -1;
    return (int)cl.cnum;
}

// Collects the key presses (value 1) from ev until `want` of them came or
// ten seconds passed; returns how many matched in order.
int read_presses(int ev, const u16* want, int count)
{
    int got = 0;
    for (int round = 0; round < 100 && got < count; round++) {
        pollfd p = {ev, 1, 0};
        if (sys(NR_POLL, (long)&p, 1, 100) != 1)
            continue;
        input_event e[32];
        int n = read(ev, e, sizeof(e));
        for (int k = 0; k < n / (int)sizeof(input_event) && got < count; k++) {
            if (e[k].type != 1 || e[k].value != 1)
                continue;
            if (e[k].code != want[got]) {
                printf("bluetooth hid: key %d is %d, not %d\n", got, e[k].code, want[got]);
                return got;
            }
            got++;
        }
    }
    return got;
}

int case_setup()
{
    CHECK(hci0_up() == 0);
    u8 one = 1, none[3] = {0, 0, 0};
    CHECK(ctl.command(OP_SET_POWERED, &one, 1) == 0);
    CHECK(ctl.command(OP_SET_PAIRABLE, &one, 1) == 0);
    CHECK(ctl.command(OP_SET_SSP, &one, 1) == 0);
    CHECK(ctl.command(OP_SET_CONNECTABLE, &one, 1) == 0);
    CHECK(ctl.command(OP_LOAD_LINK_KEYS, none, 3) == 0);
    return 0;
}

bool has_bytes(const u8* p, int n, const u8* want, int len)
{
    for (int i = 0; i + len <= n; i++)
        if (!memcmp(p + i, want, len))
            return true;
    return false;
}

// Discovery finds the keyboard with its name, the HID service and a
// keyboard's class of device.
int case_discovery()
{
    u8 type = 1;
    CHECK(ctl.command(OP_START_DISCOVERY, &type, 1) == 0);
    u8 ev[300];
    int n;
    do
        n = ctl.wait(EV_DEVICE_FOUND, 0, ev, 3000);
    while (n > 0 && memcmp(ev + 6, kKeyboard, 6));
    CHECK(n >= 6 + 14);
    const u8 name[] = {14, 0x09, 'q', 's', 'i', 'm', ' ', 'k', 'e', 'y', 'b', 'o', 'a', 'r', 'd'};
    const u8 hid[] = {3, 0x03, 0x24, 0x11}, keyboard[] = {4, 0x0d, 0x40, 0x25, 0x00};
    CHECK(has_bytes(ev + 6 + 14, n - 6 - 14, name, sizeof(name)));
    CHECK(has_bytes(ev + 6 + 14, n - 6 - 14, hid, sizeof(hid)));
    CHECK(has_bytes(ev + 6 + 14, n - 6 - 14, keyboard, sizeof(keyboard)));
    CHECK(ctl.wait(EV_DISCOVERING, 0, ev) == 8 && ev[7] == 1);
    CHECK(ctl.wait(EV_DISCOVERING, 0, ev) == 8 && ev[7] == 0);
    return 0;
}

int case_pair()
{
    u8 cp[8] = {};
    memcpy(cp, kKeyboard, 6);
    cp[7] = 3;  // no input, no output: just works
    CHECK(ctl.send(OP_PAIR_DEVICE, 0, cp, 8));
    int st = ctl.answer(OP_PAIR_DEVICE, nullptr, 0, 10000);
    if (st != 0)
        printf("bluetooth hid: pairing answered %d\n", st);
    CHECK(st == 0);
    return 0;
}

// The kernel's own boot-protocol keyboard: it asks the keyboard for the
// boot protocol, whose reports carry the report id.
int case_boot_session()
{
    int c = l2_connect(0x0011), i = l2_connect(0x0013);
    CHECK(c >= 0 && i >= 0);
    hidp_connadd_req req = {};
    req.ctrl_sock = c;
    req.intr_sock = i;
    req.subclass = 0x40;  // a keyboard
    req.vendor = 0x1a3f;
    req.product = 0x0007;
    int err = ioctl(hidp, HIDPCONNADD, &req);
    if (err)
        printf("bluetooth hid: adding the session: %d\n", err);
    CHECK(err == 0);
    CHECK(thread_named("khidpd_1a3f0007"));
    int n = -1;
    int ev = find_event_device("Bluetooth HID Boot Protocol Device", &n);
    CHECK(ev >= 0);
    printf("bluetooth hid: boot session on event%d, typing\n", n);
    const u16 want[] = {30, 48, 2};  // "ab1"
    CHECK(read_presses(ev, want, 3) == 3);
    // The keyboard pulls its virtual cable and closes its channels.
    printf("bluetooth hid: boot keys arrived, keyboard unplugging\n");
    u8 buf[16];
    int r;
    do
        r = recv_timeout(c, buf, sizeof(buf), 5000);
    while (r > 0);
    CHECK(r == 0 || r == -EUNATCH);  // closed by the keyboard, or ended by the session first
    hidp_conndel_req del = {};
    memcpy(del.bdaddr, kKeyboard, 6);
    for (int t = 0; t < 50 && sessions() != 0; t++)
        sleep_ms(100);
    CHECK(sessions() == 0);
    CHECK(ioctl(hidp, HIDPCONNDEL, &del) == -ENOENT);
    input_event e[4];
    CHECK(read(ev, e, sizeof(e)) == -ENODEV);
    close(c);
    close(i);
    close(ev);
    return 0;
}

// A HID device with a boot keyboard's descriptor, in report protocol: the
// text the script types arrives key by key; then the keyboard leaves and
// the session ends by itself.
int case_report_session()
{
    int c = l2_connect(0x0011), i = l2_connect(0x0013);
    CHECK(c >= 0 && i >= 0);
    hidp_connadd_req req = {};
    req.ctrl_sock = c;
    req.intr_sock = i;
    req.rd_size = sizeof(kBootKeyboard);
    req.rd_data = kBootKeyboard;
    req.vendor = 0x1a3f;
    req.product = 0x0107;
    memcpy(req.name, "qsim keyboard", 14);
    CHECK(ioctl(hidp, HIDPCONNADD, &req) == 0);
    CHECK(thread_named("khidpd_1a3f0107"));
    char proc[512];
    CHECK(slurp("/proc/net/hidp", proc, sizeof(proc)) > 0);
    int n = -1;
    int ev = find_event_device("qsim keyboard", &n);
    CHECK(ev >= 0);
    CHECK(sessions() == 1);
    printf("bluetooth hid: report session on event%d, typing\n", n);
    // "Hello, world 42" and Enter: shift comes before the letter it shifts.
    const u16 want[] = {42, 35, 18, 38, 38, 24, 51, 57, 17, 24, 19, 38, 32, 57, 5, 3, 28};
    constexpr int count = sizeof(want) / sizeof(want[0]);
    CHECK(read_presses(ev, want, count) == count);
    printf("bluetooth hid: keys arrived, keyboard leaving\n");
    u8 buf[16];
    int r;
    do
        r = recv_timeout(c, buf, sizeof(buf), 10000);
    while (r > 0);
    CHECK(r < 0 && r != -1);  // an error, not silence
    for (int t = 0; t < 50 && sessions() != 0; t++)
        sleep_ms(100);
    CHECK(sessions() == 0);
    CHECK(!thread_named("khidpd_1a3f0107"));
    input_event e[4];
    CHECK(read(ev, e, sizeof(e)) == -ENODEV);
    hidp_conndel_req del = {};
    memcpy(del.bdaddr, kKeyboard, 6);
    CHECK(ioctl(hidp, HIDPCONNDEL, &del) == -ENOENT);
    close(c);
    close(i);
    close(ev);
    // Nothing is left to reach.
    CHECK(l2_connect(0x0011) < 0);
    return 0;
}

constexpr test_case kCases[] = {
    {"setup", case_setup},
    {"discovery", case_discovery},
    {"pair", case_pair},
    {"boot session", case_boot_session},
    {"report session", case_report_session},
};

}  // namespace

int main(int, char**, char**)
{
    sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    // Each case runs in a child: the sockets they share are opened here.
    for (int t = 0; t < 200 && !ctl.open(); t++)
        sleep_ms(50);
    hidp = sys(NR_SOCKET, AF_BLUETOOTH, SOCK_RAW, BTPROTO_HIDP);
    return run_cases("bluetooth hid", kCases);
}
