// The emulator's I2C chips from user space (qsim --i2c-chip mpu3050
// --i2c-chip ir): the gyroscope's axes on /dev/input/event0, the chip seen
// through /dev/i2c-0, and the infra-red receiver, made through the bus's
// "new_device" file, turning the keys the script sends into key presses.
// Run as /init; the exit status is the number of the first failed case.
#include "../rt/utest.h"

namespace {

using namespace utest;
typedef unsigned short u16;
typedef unsigned char u8;

// MIPS o32 system call numbers start at 4000, so ioctl is 4000 + 54 and poll 4000 + 188.
constexpr long NR_IOCTL = 4054, NR_POLL = 4188;
constexpr int EBUSY = 16;
constexpr unsigned I2C_SLAVE = 0x0703, I2C_SLAVE_FORCE = 0x0706, I2C_SMBUS = 0x0720;
// Bits 16 and up carry the buffer length, so each size gives its own request number: 32 bytes give
// 0x40204506.
constexpr unsigned EVIOCGNAME(unsigned len) { return 0x40004506u | len << 16; }
constexpr int EV_KEY = 1, EV_ABS = 3, EV_MSC = 4, MSC_SCAN = 4, KEY_1 = 2;
constexpr int POLLIN = 1;

// Filled directly by read(), so the layout must stay that of the 32-bit kernel: 4 + 4 + 2 + 2 + 4
// = 16 bytes.
struct input_event {
    int sec, usec;
    u16 type, code;
    int value;
};
struct pollfd {
    int fd;
    short events, revents;
};
struct smbus_data {
    u8 read_write, command;
    unsigned size;
    void* data;
};

long ioctl(int fd, unsigned cmd, long arg) { return sys(NR_IOCTL, fd, cmd, arg); }

void sleep_ms(long ms)
{
    // Seconds, then the remainder in nanoseconds: 1500 ms becomes {1, 500000000}.
    long ts[2] = {ms / 1000, (ms % 1000) * 1000000};
    sys(nr::nanosleep, (long)ts, 0);
}

// Tries every 50 ms, about five seconds in all, since the node may appear after the test starts.
// Running out gives -1, not the last open error.
int open_wait(const char* path)
{
    for (int t = 0; t < 100; t++) {
        int fd = open(path, O_RDONLY);
        if (fd >= 0)
            return fd;
        sleep_ms(50);
    }
    return -1;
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

// Events read within the time given.
int read_events(int fd, input_event* evs, int max, int ms)
{
    // Each of the ms / 50 rounds polls for at most 50 ms, so 1500 gives 30 rounds. A round that
    // finds data ends early but still counts, so the call can return before ms has passed.
    int n = 0;
    for (int t = 0; t < ms / 50 && n < max; t++) {
        pollfd p = {fd, POLLIN, 0};
        if (sys(NR_POLL, (long)&p, 1, 50) != 1)
            continue;
        // Appends after the n events already held and offers just the space left; 48 bytes read
        // add three events.
        int got = read(fd, evs + n, (max - n) * (int)sizeof(input_event));
        if (got > 0)
            n += got / (int)sizeof(input_event);
    }
    return n;
}

int case_gyroscope()
{
    int ev = open_wait("/dev/input/event0");
    CHECK(ev >= 0);
    char name[32] = {};
    CHECK(ioctl(ev, EVIOCGNAME(sizeof(name)), (long)name) > 0);
    CHECK(!strcmp(name, "MPU3050"));
    // A sample every 200 ms: X = n, Y = -n, Z = 1000 + n.
    static input_event evs[64];
    int n = read_events(ev, evs, 64, 1500);
    // The latest X is the reference for the axes after it: X = 5 requires Y = -5 and Z = 1005. Y
    // and Z seen before the first X are skipped, and Z completes a packet.
    int x = 0, packets = 0;
    bool have_x = false;
    for (int i = 0; i < n; i++) {
        if (evs[i].type != EV_ABS)
            continue;
        if (evs[i].code == 0) {
            x = evs[i].value;
            have_x = true;
        } else if (evs[i].code == 1 && have_x) {
            CHECK(evs[i].value == -x);
        } else if (evs[i].code == 2 && have_x) {
            CHECK(evs[i].value == 1000 + x);
            packets++;
        }
    }
    // At 200 ms a sample, 1500 ms has room for about seven packets, so three leaves slack for a
    // slow start.
    CHECK(packets >= 3);
    close(ev);
    return 0;
}

int case_bus_node()
{
    int fd = open("/dev/i2c-0", O_RDWR);
    CHECK(fd >= 0);
    // A driver holds 0x68, so the plain request is refused; the forced one shares the address with
    // it.
    CHECK(ioctl(fd, I2C_SLAVE, 0x68) == -EBUSY);
    CHECK(ioctl(fd, I2C_SLAVE_FORCE, 0x68) == 0);
    u8 data[34] = {};
    // Read (1), register 0x00, byte data (2); the result lands in data[0].
    smbus_data a = {1, 0x00, 2, data};
    CHECK(ioctl(fd, I2C_SMBUS, (long)&a) == 0);
    CHECK(data[0] == 0x69);
    a.command = 0x17;
    CHECK(ioctl(fd, I2C_SMBUS, (long)&a) == 0);
    CHECK(data[0] == 0x07);
    // Nothing answers at 0x50.
    CHECK(ioctl(fd, I2C_SLAVE, 0x50) == 0);
    // Selecting an empty address succeeds; the transfer is what fails.
    CHECK(ioctl(fd, I2C_SMBUS, (long)&a) < 0);
    close(fd);
    return 0;
}

int case_remote()
{
    CHECK(write_file("/sys/bus/i2c/devices/i2c-0/new_device", "ir_video 0x18\n") > 0);
    int ev = open_wait("/dev/input/event1");
    CHECK(ev >= 0);
    char name[32] = {};
    CHECK(ioctl(ev, EVIOCGNAME(sizeof(name)), (long)name) > 0);
    CHECK(!strcmp(name, "i2c IR (Hauppauge)"));
    // Printed once event1 is open, because evdev queues events just for handles that are already
    // open.
    printf("i2c chips tests: pressing keys\n");
    static input_event evs[32];
    int n = read_events(ev, evs, 32, 1500);
    bool scan = false, press = false, release = false;
    for (int i = 0; i < n; i++) {
        if (evs[i].type == EV_MSC && evs[i].code == MSC_SCAN && evs[i].value == 0x0d11)
            scan = true;
        // Any non-zero value counts as a press, autorepeat included; zero is the release.
        if (evs[i].type == EV_KEY && evs[i].code == KEY_1)
            (evs[i].value ? press : release) = true;
    }
    CHECK(scan && press && release);
    close(ev);
    // Takes the address alone and undoes the new_device write above.
    CHECK(write_file("/sys/bus/i2c/devices/i2c-0/delete_device", "0x18\n") > 0);
    return 0;
}

const test_case cases[] = {
    {"gyroscope", case_gyroscope},
    {"bus node", case_bus_node},
    {"remote", case_remote},
};

} // namespace

int main(int, char**, char**)
{
    // case_remote needs /sys for new_device and delete_device.
    sys(nr::mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0);
    return run_cases("i2c chips", cases);
}
