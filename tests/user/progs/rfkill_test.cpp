// Radio kill switches from user space: the events and writes of
// /dev/rfkill, the attributes under /sys/class/rfkill, the radio keys and
// the kill-all switch of an input device made through /dev/uinput, and a
// file that takes the key handling over.  The kernel of this image
// registers three switches: 0 "ktest-wlan", 1 "ktest-bt" and 2
// "ktest-wwan" (hard blocked).
#include "../rt/utest.h"

namespace {

using namespace utest;
typedef unsigned short u16;
typedef unsigned char u8;

// These are the MIPS values: o32 system calls count from 4000, and ENOSYS, EOPNOTSUPP and
// O_NONBLOCK differ from those of most other Linux ports.
constexpr long NR_IOCTL = 4054, NR_POLL = 4188;
constexpr int EINVAL = 22, EAGAIN = 11, ENOSYS = 89, EOPNOTSUPP = 122;
constexpr int O_NONBLOCK = 0x80;
constexpr unsigned RFKILL_IOCTL_NOINPUT = 0x00005201u;
constexpr unsigned UI_DEV_CREATE = 0x20005501u, UI_SET_EVBIT = 0x80045564u, UI_SET_KEYBIT = 0x80045565u,
                   UI_SET_SWBIT = 0x8004556du;
constexpr int EV_SYN = 0, EV_KEY = 1, EV_SW = 5, KEY_WLAN = 238, KEY_BLUETOOTH = 237, SW_RFKILL_ALL = 3;
constexpr u8 OP_ADD = 0, OP_DEL = 1, OP_CHANGE = 2, OP_CHANGE_ALL = 3;
constexpr u8 TYPE_ALL = 0, TYPE_WLAN = 1, TYPE_BT = 2, TYPE_WWAN = 5;

// The layout the kernel reads and writes. The index comes first, so a four-byte read returns just
// the index, and a seven-byte write leaves out only `hard`.
struct rfkill_event {
    u32 idx;
    u8 type, op, soft, hard;
};
static_assert(sizeof(rfkill_event) == 8);

struct input_event {
    int sec, usec;
    u16 type, code;
    int value;
};

struct uinput_user_dev {
    char name[80];
    u16 id[4];
    u32 ff_effects_max;
    int abs[4][64];
};
// 80 bytes of name, 8 of ids, 4 for the effects count and 4 * 64 * 4 = 1024 of axis data make
// 1116.
static_assert(sizeof(uinput_user_dev) == 1116);

struct pollfd {
    int fd;
    short events, revents;
};

int mount(const char* src, const char* dir, const char* type)
{
    return sys(nr::mount, (long)src, (long)dir, (long)type, 0, 0);
}
int ioctl(int fd, unsigned cmd, long arg = 0) { return sys(NR_IOCTL, fd, cmd, arg); }
// Returns the ready bits, or a negative errno; the zero timeout means it never waits.
int poll1(int fd)
{
    // Asks for POLLIN | POLLRDNORM (0x41) and POLLOUT (4). The cases expect 0x41 alone while
    // events are queued and 4 alone once the file is drained.
    pollfd p = {fd, 0x41 | 4, 0};
    int n = sys(NR_POLL, (long)&p, 1, 0);
    return n < 0 ? n : p.revents;
}

void sleep_ms(int ms)
{
    struct {
        long sec, nsec;
    } ts = {ms / 1000, (ms % 1000) * 1000000L};
    sys(nr::nanosleep, (long)&ts, 0);
}

// The value of /sys/class/rfkill/rfkillN/<attr> as a number, or -1000.
int attr(int idx, const char* name)
{
    char path[64], buf[32];
    snprintf(path, sizeof(path), "/sys/class/rfkill/rfkill%d/%s", idx, name);
    // An empty file counts as a failure too; -1000 cannot be mistaken for a parsed value, which is
    // never negative.
    if (slurp(path, buf, sizeof(buf)) <= 0)
        return -1000;
    int v = 0;
    // Stops at the first character that is not a digit, so "1\n" gives 1, and text without a
    // leading digit gives 0.
    for (char* p = buf; *p >= '0' && *p <= '9'; p++)
        v = v * 10 + (*p - '0');
    return v;
}

// Returns the number of bytes taken or a negative errno, so a successful write of "1\n" gives 2.
int write_attr(int idx, const char* name, const char* text)
{
    char path[64];
    snprintf(path, sizeof(path), "/sys/class/rfkill/rfkill%d/%s", idx, name);
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return fd;
    int n = write(fd, text, strlen(text));
    close(fd);
    return n;
}

bool same(const rfkill_event& e, u32 idx, u8 type, u8 op, u8 soft, u8 hard)
{
    return e.idx == idx && e.type == type && e.op == op && e.soft == soft && e.hard == hard;
}

// `len` may cut the event short to test the size check, but must not exceed the 8 bytes of `e`.
int send(int fd, u32 idx, u8 type, u8 op, u8 soft, int len = 8)
{
    rfkill_event e = {idx, type, op, soft, 0};
    return write(fd, &e, len);
}

// Reads the add events of a fresh file, leaving it drained.
int drain_adds(int fd)
{
    rfkill_event e;
    // One add event for each of the three registered switches; another switch in the kernel would
    // leave its event queued and upset the callers.
    for (int i = 0; i < 3; i++)
        if (read(fd, &e, 8) != 8 || e.op != OP_ADD)
            return -1;
    return 0;
}

// Sets every switch back to unblocked through /dev/rfkill.
void unblock_all()
{
    int fd = open("/dev/rfkill", O_RDWR);
    // TYPE_ALL makes this reach all types, whatever the index says. Only the soft block is
    // cleared: switch 2 stays hard blocked.
    send(fd, 0, TYPE_ALL, OP_CHANGE_ALL, 0);
    close(fd);
}

int add_events_in_registration_order()
{
    int fd = open("/dev/rfkill", O_RDONLY | O_NONBLOCK);
    CHECK(fd >= 0);
    rfkill_event e[3];
    for (auto& ev : e)
        CHECK(read(fd, &ev, sizeof(ev)) == 8);
    CHECK(same(e[0], 0, TYPE_WLAN, OP_ADD, 0, 0));
    CHECK(same(e[1], 1, TYPE_BT, OP_ADD, 0, 0));
    CHECK(same(e[2], 2, TYPE_WWAN, OP_ADD, 0, 1));
    // The file is non-blocking, so an empty queue gives an error here instead of hanging the test.
    CHECK(read(fd, &e[0], 8) == -EAGAIN);
    CHECK(poll1(fd) == 4);
    close(fd);
    return 0;
}

int short_read_drops_the_rest()
{
    int fd = open("/dev/rfkill", O_RDONLY | O_NONBLOCK);
    CHECK(fd >= 0);
    CHECK(poll1(fd) == 0x41);
    u8 part[8] = {};
    // Half an event is asked for, yet the whole event leaves the queue: the next read starts at
    // switch 1, not at the remaining four bytes. The index is 0, so the bytes are zero in either
    // byte order.
    CHECK(read(fd, part, 4) == 4);
    CHECK(part[0] == 0 && part[1] == 0 && part[2] == 0 && part[3] == 0);
    rfkill_event e;
    CHECK(read(fd, &e, 8) == 8 && e.idx == 1);
    close(fd);
    return 0;
}

int change_all_of_a_type()
{
    int fd = open("/dev/rfkill", O_RDWR | O_NONBLOCK);
    CHECK(fd >= 0 && drain_adds(fd) == 0);
    // Seven bytes reach up to `soft` and are enough; malformed_writes shows that six, which lose
    // `soft`, are refused.
    CHECK(send(fd, 0, TYPE_WLAN, OP_CHANGE_ALL, 1, 7) == 7);
    rfkill_event e;
    CHECK(read(fd, &e, 8) == 8 && same(e, 0, TYPE_WLAN, OP_CHANGE, 1, 0));
    // Just one event was queued, because only switch 0 is of this type.
    CHECK(read(fd, &e, 8) == -EAGAIN);
    CHECK(attr(0, "soft") == 1 && attr(0, "state") == 0 && attr(1, "soft") == 0);
    // One switch by index; an index that names nothing changes nothing.
    CHECK(send(fd, 1, TYPE_BT, OP_CHANGE, 1) == 8);
    CHECK(read(fd, &e, 8) == 8 && same(e, 1, TYPE_BT, OP_CHANGE, 1, 0));
    CHECK(send(fd, 7, TYPE_ALL, OP_CHANGE, 1) == 8);
    CHECK(read(fd, &e, 8) == -EAGAIN);
    CHECK(send(fd, 0, TYPE_ALL, OP_CHANGE_ALL, 0) == 8);
    CHECK(attr(0, "soft") == 0 && attr(1, "soft") == 0);
    close(fd);
    return 0;
}

int malformed_writes()
{
    int fd = open("/dev/rfkill", O_RDWR);
    CHECK(fd >= 0);
    CHECK(send(fd, 0, TYPE_WLAN, OP_ADD, 1) == -EINVAL);
    CHECK(send(fd, 0, TYPE_WLAN, OP_DEL, 1) == -EINVAL);
    CHECK(send(fd, 0, 8, OP_CHANGE_ALL, 1) == -EINVAL);
    CHECK(send(fd, 0, TYPE_WLAN, OP_CHANGE_ALL, 1, 6) == -EINVAL);
    CHECK(ioctl(fd, 0x5202) == -ENOSYS);
    // The refused writes all asked for a soft block, so a zero here shows that none of them took
    // effect.
    CHECK(attr(0, "soft") == 0);
    close(fd);
    return 0;
}

int sysfs_attributes()
{
    char buf[64];
    CHECK(slurp("/sys/class/rfkill/rfkill0/name", buf, sizeof(buf)) > 0 && !strcmp(buf, "ktest-wlan\n"));
    CHECK(slurp("/sys/class/rfkill/rfkill1/type", buf, sizeof(buf)) > 0 && !strcmp(buf, "bluetooth\n"));
    CHECK(slurp("/sys/class/rfkill/rfkill2/type", buf, sizeof(buf)) > 0 && !strcmp(buf, "wwan\n"));
    CHECK(attr(1, "index") == 1 && attr(0, "persistent") == 0 && attr(0, "claim") == 0);
    // `state` reads 0 when soft blocked, 1 when unblocked and 2 when hard blocked.
    CHECK(attr(2, "hard") == 1 && attr(2, "state") == 2);

    CHECK(write_attr(0, "soft", "2") == -EINVAL);
    CHECK(write_attr(0, "soft", "x") == -EINVAL);
    CHECK(write_attr(0, "claim", "1") == -EOPNOTSUPP);
    // Hexadecimal is accepted, and the result is the length of the text, not the value.
    CHECK(write_attr(0, "soft", "0x1") == 3);
    CHECK(attr(0, "soft") == 1 && attr(0, "state") == 0);
    // `state` has the opposite sense to `soft`: writing 1 unblocks and writing 0 blocks.
    CHECK(write_attr(0, "state", "1\n") == 2);
    CHECK(attr(0, "soft") == 0 && attr(0, "state") == 1);
    CHECK(write_attr(0, "state", "0") == 1);
    CHECK(attr(0, "soft") == 1);
    // Soft blocked as well, the hard block still wins.
    CHECK(write_attr(2, "soft", "1") == 1);
    CHECK(attr(2, "state") == 2 && attr(2, "soft") == 1);
    unblock_all();
    CHECK(attr(0, "state") == 1 && attr(2, "soft") == 0);
    return 0;
}

// Returns the open uinput file, which the caller must keep open for as long as it needs the
// device: closing it removes the device.
int make_keys(bool with_switch)
{
    int fd = open("/dev/uinput", O_RDWR);
    if (fd < 0)
        return fd;
    // Event types and codes have to be declared before UI_DEV_CREATE; the input core drops events
    // a device has not declared.
    ioctl(fd, UI_SET_EVBIT, EV_KEY);
    ioctl(fd, UI_SET_KEYBIT, KEY_WLAN);
    ioctl(fd, UI_SET_KEYBIT, KEY_BLUETOOTH);
    if (with_switch) {
        ioctl(fd, UI_SET_EVBIT, EV_SW);
        ioctl(fd, UI_SET_SWBIT, SW_RFKILL_ALL);
    }
    uinput_user_dev desc = {};
    // 16 characters and the terminating null.
    memcpy(desc.name, "ktest radio keys", 17);
    desc.id[0] = 0x19;
    if (write(fd, &desc, sizeof(desc)) != (int)sizeof(desc) || ioctl(fd, UI_DEV_CREATE) != 0)
        return -1;
    return fd;
}

void emit(int fd, int type, int code, int value)
{
    // uinput takes one event per write.
    input_event ev[2] = {{0, 0, (u16)type, (u16)code, value}, {0, 0, EV_SYN, 0, 0}};
    write(fd, &ev[0], sizeof(ev[0]));
    // The synchronization event ends the packet that the first write began.
    write(fd, &ev[1], sizeof(ev[1]));
}

// The release matters: the input core ignores a key event that repeats the key's current state, so
// a second press without it would be lost.
void press(int fd, int key)
{
    emit(fd, EV_KEY, key, 1);
    emit(fd, EV_KEY, key, 0);
}

int radio_keys_toggle_their_type()
{
    int keys = make_keys(false);
    CHECK(keys >= 0);
    press(keys, KEY_WLAN);
    // A short wait is enough, since the first press after a quiet time acts at once.
    sleep_ms(50);
    CHECK(attr(0, "soft") == 1 && attr(1, "soft") == 0);
    // Two more presses within the rate limit cancel each other out.
    press(keys, KEY_WLAN);
    press(keys, KEY_WLAN);
    // Long enough for the rate limit to pass and the held-back work to run; checking earlier could
    // miss a wrong toggle.
    sleep_ms(400);
    CHECK(attr(0, "soft") == 1);
    press(keys, KEY_BLUETOOTH);
    sleep_ms(400);
    CHECK(attr(1, "soft") == 1);
    press(keys, KEY_WLAN);
    sleep_ms(400);
    CHECK(attr(0, "soft") == 0);
    close(keys);
    unblock_all();
    return 0;
}

int a_file_can_take_the_keys_over()
{
    int keys = make_keys(false);
    CHECK(keys >= 0);
    int a = open("/dev/rfkill", O_RDWR), b = open("/dev/rfkill", O_RDWR);
    CHECK(a >= 0 && b >= 0);
    CHECK(ioctl(a, 0x40045201u) == 0);  // direction and size bits are not looked at
    CHECK(ioctl(a, RFKILL_IOCTL_NOINPUT) == 0);
    // `a` has now claimed the keys twice and `b` once. One close of each gives them back below, so
    // repeated claims by one file count once.
    CHECK(ioctl(b, RFKILL_IOCTL_NOINPUT) == 0);
    press(keys, KEY_WLAN);
    sleep_ms(400);
    CHECK(attr(0, "soft") == 0);
    close(a);
    press(keys, KEY_WLAN);
    sleep_ms(400);
    // `b` still holds its claim, so closing `a` alone does not bring the key handling back.
    CHECK(attr(0, "soft") == 0);
    close(b);
    press(keys, KEY_WLAN);
    sleep_ms(400);
    CHECK(attr(0, "soft") == 1);
    close(keys);
    unblock_all();
    return 0;
}

int kill_all_switch()
{
    int keys = make_keys(true);
    CHECK(keys >= 0);
    emit(keys, EV_SW, SW_RFKILL_ALL, 0);
    // Much shorter than the other waits: blocking everything must not be held up by the rate limit
    // on keys.
    sleep_ms(20);
    CHECK(attr(0, "soft") == 1 && attr(1, "soft") == 1 && attr(2, "soft") == 1);
    // Keys change nothing while the radios are powered off.
    press(keys, KEY_WLAN);
    sleep_ms(400);
    CHECK(attr(0, "soft") == 1);
    // The default master mode unblocks every type.
    emit(keys, EV_SW, SW_RFKILL_ALL, 1);
    sleep_ms(400);
    CHECK(attr(0, "soft") == 0 && attr(1, "soft") == 0 && attr(2, "soft") == 0);
    // No unblock_all() is needed, as the switch has just cleared all the soft blocks.
    close(keys);
    return 0;
}

// The cases share the kernel's switch state, so each must leave the switches unblocked; the first
// one already expects add events with `soft` at 0.
constexpr test_case cases[] = {
    {"add events in registration order", add_events_in_registration_order},
    {"a short read drops the rest", short_read_drops_the_rest},
    {"change all of a type", change_all_of_a_type},
    {"malformed writes", malformed_writes},
    {"sysfs attributes", sysfs_attributes},
    {"radio keys toggle their type", radio_keys_toggle_their_type},
    {"a file can take the keys over", a_file_can_take_the_keys_over},
    {"kill-all switch", kill_all_switch},
};

}  // namespace

int main(int, char**, char**)
{
    if (mount("devtmpfs", "/dev", "devtmpfs") || mount("sysfs", "/sys", "sysfs")) {
        printf("rfkill tests: set-up failed\n");
        // Well above the number of cases, so it cannot be confused with a failed case's number.
        return 100;
    }
    return run_cases("rfkill", cases);
}
