// Video capture from user space: the test driver's node /dev/video0
// (tests/user/video/vtest_dev.cpp) asked for its capabilities, formats,
// standards, controls (ranges, rounding, menus, clusters, strings) and
// events, with priorities between two open files and malformed requests.
// Run as /init; the exit status is the number of the first failed case.
#include "../rt/utest.h"

namespace {

using namespace utest;
typedef unsigned short u16;
typedef unsigned char u8;
typedef long long s64;

// These numbers follow the MIPS o32 convention, where Linux system calls start at 4000. O_NONBLOCK
// below is the MIPS value as well, so neither can be taken over from another architecture.
constexpr long NR_IOCTL = 4054, NR_LSEEK = 4019, NR_POLL = 4188;
constexpr int ENOLINK = 67, ENODEV = 19, EINVAL = 22, EFAULT = 14, ENOTTY = 25, EBUSY = 16, EACCES = 13, ERANGE = 34, ENOSPC = 28,
              ENOENT = 2;
constexpr int O_NONBLOCK = 0x80;

// Each request packs the direction into the top bits, then the argument size, the byte 0x56 and
// the request number. VIDIOC_G_FMT, 0xc0cc5604, means read and write, 0xcc = 204 bytes, number 4.
// The structs below must therefore keep exactly these sizes, or the number no longer matches.
constexpr unsigned VIDIOC_QUERYCAP = 0x40685600, VIDIOC_ENUM_FMT = 0xc0405602, VIDIOC_G_FMT = 0xc0cc5604,
                   VIDIOC_S_FMT = 0xc0cc5605, VIDIOC_TRY_FMT = 0xc0cc5640, VIDIOC_REQBUFS = 0xc0145608,
                   VIDIOC_QBUF = 0xc044560f, VIDIOC_G_STD = 0x40085617, VIDIOC_S_STD = 0x80085618,
                   VIDIOC_ENUMSTD = 0xc0485619, VIDIOC_ENUMINPUT = 0xc050561a, VIDIOC_G_CTRL = 0xc008561b,
                   VIDIOC_S_CTRL = 0xc008561c, VIDIOC_G_TUNER = 0xc054561d, VIDIOC_QUERYCTRL = 0xc0445624,
                   VIDIOC_QUERYMENU = 0xc02c5625, VIDIOC_G_PARM = 0xc0cc5615, VIDIOC_G_PRIORITY = 0x40045643,
                   VIDIOC_S_PRIORITY = 0x80045644, VIDIOC_G_EXT_CTRLS = 0xc0185647,
                   VIDIOC_S_EXT_CTRLS = 0xc0185648, VIDIOC_TRY_EXT_CTRLS = 0xc0185649,
                   VIDIOC_DBG_G_REGISTER = 0xc0385650, VIDIOC_QUERY_DV_TIMINGS = 0x40845663, VIDIOC_DQEVENT = 0x40805659,
                   VIDIOC_SUBSCRIBE_EVENT = 0x8020565a, VIDIOC_UNSUBSCRIBE_EVENT = 0x8020565b,
                   VIDIOC_PRIVATE_VSYNC = 0x200056c0, VIDIOC_PRIVATE_UNPLUG = 0x200056c1;

struct v4d2_capability {
    u8 driver[16], card[32], bus_info[32];
    u32 version, capabilities, device_caps, reserved[3];
};
struct v4d2_fmtdesc {
    u32 index, type, flags;
    u8 description[32];
    u32 pixelformat, reserved[4];
};
struct v4d2_format {
    u32 type;
    u32 width, height, pixelformat, field, bytesperline, sizeimage, colorspace, priv;
    u8 rest[168];
};
static_assert(sizeof(v4d2_format) == 204);
// The pad word puts id on an 8-byte boundary. The members end at 68 bytes, and the alignment of id
// rounds the struct up to 72, the 0x48 in VIDIOC_ENUMSTD.
struct v4d2_standard {
    u32 index, pad;
    u64 id;
    char name[24];
    u32 num, den, framelines, reserved[4];
};
static_assert(sizeof(v4d2_standard) == 72);
struct v4d2_streamparm {
    u32 type, capability, capturemode, num, den, extendedmode, readbuffers;
    u8 rest[176];
};
static_assert(sizeof(v4d2_streamparm) == 204);
struct v4d2_control {
    u32 id;
    int value;
};
struct v4d2_queryctrl {
    u32 id, type;
    char name[32];
    int minimum, maximum, step, default_value;
    u32 flags, reserved[2];
};
// Packing keeps the 64-bit union member from raising the alignment: the size stays 8 + 32 + 4 = 44
// (0x2c in VIDIOC_QUERYMENU) instead of being rounded up to 48.
struct __attribute__((packed)) v4d2_querymenu {
    u32 id, index;
    union __attribute__((packed)) {
        char name[32];
        s64 value;
    };
    u32 reserved;
};
// Elements are passed as an array, so the stride matters: packed, each takes 12 + 8 = 20 bytes.
// Natural alignment of value64 would make that 24 and shift every element after the first.
struct __attribute__((packed)) v4d2_ext_control {
    u32 id, size, reserved2;
    union __attribute__((packed)) {
        int value;
        s64 value64;
        char* string;
    };
};
// With 4-byte pointers this is 20 + 4 = 24 bytes, the 0x18 in the three extended control requests.
struct v4d2_ext_controls {
    u32 ctrl_class, count, error_idx, reserved[2];
    v4d2_ext_control* controls;
};
// The 64-bit value inside the union forces 8-byte alignment, hence the pad word in front of it and
// four bytes of tail padding: 124 bytes of members become 128.
struct v4d2_event {
    u32 type, pad;
    union {
        struct {
            u32 changes, type;
            union {
                int value;
                s64 value64;
            };
            u32 flags;
            int minimum, maximum, step, default_value;
        } ctrl;
        u8 data[64];
    } u;
    u32 pending, sequence;
    int ts_sec, ts_nsec;
    u32 id, reserved[8];
};
static_assert(sizeof(v4d2_event) == 128);
struct v4d2_event_subscription {
    u32 type, id, flags, reserved[5];
};
struct v4d2_buffer {
    u32 index, type, bytesused, flags, field;
    int timestamp[2];
    u32 timecode[4];
    u32 sequence, memory;
    // Depending on the buffer type this holds a plain offset or the address of an array of planes;
    // formats_and_buffers uses it both ways.
    unsigned long m;
    u32 length, reserved2, reserved;
};
static_assert(sizeof(v4d2_buffer) == 68);

// The upper half of an id names the class: 0x98, 0x9a or 0x9f here. Ids from 0x1000 within a
// class, such as TEST_STRING, are the driver's own controls.
constexpr u32 BRIGHTNESS = 0x980900, CONTRAST = 0x980901, MUTE = 0x980909, POWER_LINE = 0x980918,
              AUTOGAIN = 0x980912, GAIN = 0x980913, MIN_BUFS = 0x980927, TEST_STRING = 0x981001,
              TEST_MASK = 0x981002, PAN_RESET = 0x9a0906, ISO = 0x9a0917, TEST_PATTERN = 0x9f0903;

int ioctl(int fd, unsigned cmd, const void* arg) { return sys(NR_IOCTL, fd, cmd, (long)arg); }
// This overload takes requests without an argument and deliberately bad addresses. A bare 0 would
// be ambiguous between the two overloads, so callers write 0L; a nonzero int such as 16 can only
// convert to long.
int ioctl(int fd, unsigned cmd, long arg) { return sys(NR_IOCTL, fd, cmd, arg); }

// Tries the needle at each position before the terminator of hay, so an empty hay gives false even
// for an empty needle.
bool contains(const char* hay, const char* needle)
{
    size_t n = strlen(needle);
    for (; *hay; hay++)
        if (!memcmp(hay, needle, n))
            return true;
    return false;
}

int open_video(int flags = O_RDWR) { return open("/dev/video0", flags); }

// Passes back through out whatever the request left in the value, which is how callers see
// rounding: asking for brightness 13 leaves 10. The copy is made on failure too, so out means
// something only when the result is 0.
int set_ctrl(int fd, u32 id, int value, int* out = nullptr)
{
    v4d2_control c = {id, value};
    int ret = ioctl(fd, VIDIOC_S_CTRL, &c);
    if (out)
        *out = c.value;
    return ret;
}

// Folds error and value into one int. Negative values are legitimate (the hue test reads -33), so
// a caller has to know which one it expects. The -999 shows up if the request succeeds without
// storing a value.
int get_ctrl(int fd, u32 id)
{
    v4d2_control c = {id, -999};
    int ret = ioctl(fd, VIDIOC_G_CTRL, &c);
    return ret ? ret : c.value;
}

int capabilities_and_attributes()
{
    int fd = open_video();
    CHECK(fd >= 0);
    v4d2_capability cap;
    // The nonzero fill makes sure that the fields checked below were written by the request and
    // did not just happen to be right.
    memset(&cap, 0xee, sizeof(cap));
    CHECK(ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0);
    CHECK(!strcmp((char*)cap.driver, "vtest") && !strcmp((char*)cap.card, "Drelm test capture"));
    CHECK(cap.version == 0x030906);
    // The two masks differ only in bit 31, which in the combined one says that device_caps is
    // filled in: 0x04000001 | 0x80000000 = 0x84000001.
    CHECK(cap.device_caps == 0x04000001 && cap.capabilities == 0x84000001);
    // Address 16 is not null but is not mapped either, so copying the answer out must fail. The
    // later cases use it in the same way.
    CHECK(ioctl(fd, VIDIOC_QUERYCAP, 16) == -EFAULT);
    static char text[256];
    CHECK(slurp("/sys/class/video4drelm/video0/name", text, sizeof(text)) > 0 && !strcmp(text, "vtest capture\n"));
    CHECK(slurp("/sys/class/video4drelm/video0/index", text, sizeof(text)) > 0 && !strcmp(text, "0\n"));
    CHECK(slurp("/sys/class/video4drelm/video0/dev", text, sizeof(text)) > 0 && !strcmp(text, "81:0\n"));
    int dbg = open("/sys/class/video4drelm/video0/debug", O_WRONLY);
    CHECK(dbg >= 0);
    // The attribute refuses a number out of its range, accepts hexadecimal and reads back in
    // decimal, so 0x2 returns as 2.
    CHECK(write(dbg, "70000", 5) == -ERANGE);
    CHECK(write(dbg, "0x2", 3) == 3);
    close(dbg);
    CHECK(slurp("/sys/class/video4drelm/video0/debug", text, sizeof(text)) > 0 && !strcmp(text, "2\n"));
    // The level is put back to 0 so that it does not stay raised for the cases that follow.
    dbg = open("/sys/class/video4drelm/video0/debug", O_WRONLY);
    CHECK(write(dbg, "0", 1) == 1);
    close(dbg);
    CHECK(slurp("/proc/devices", text, sizeof(text)) > 0 && contains(text, " 81 video4drelm\n"));
    close(fd);
    return 0;
}

int formats_and_buffers()
{
    int fd = open_video();
    CHECK(fd >= 0);
    v4d2_fmtdesc d = {};
    d.type = 1;
    // The pixel format is four characters, lowest byte first: 59 55 59 56 spells YUYV, in line
    // with the description.
    CHECK(ioctl(fd, VIDIOC_ENUM_FMT, &d) == 0 && d.pixelformat == 0x56595559);
    CHECK(!strcmp((char*)d.description, "YUYV 4:2:2"));
    d.index = 1;
    CHECK(ioctl(fd, VIDIOC_ENUM_FMT, &d) == 0 && d.pixelformat == 0x50424752);
    // Enumeration has no count; the first index past the end, here 2, answers EINVAL.
    d.index = 2;
    CHECK(ioctl(fd, VIDIOC_ENUM_FMT, &d) == -EINVAL);
    d.index = 0;
    d.type = 2;
    CHECK(ioctl(fd, VIDIOC_ENUM_FMT, &d) == -EINVAL);

    v4d2_format f;
    memset(&f, 0x5a, sizeof(f));
    f.type = 1;
    CHECK(ioctl(fd, VIDIOC_G_FMT, &f) == 0 && f.width == 640 && f.height == 480);
    // Bytes after the picture format are cleared before the driver sees
    // them on set and try.
    memset(&f, 0x5a, sizeof(f));
    f.type = 1;
    f.width = 4000;
    f.pixelformat = 0x12345678;
    // A try adjusts instead of refusing: width 4000 comes down to 1920, and the unknown pixel
    // format is replaced by the first one enumerated.
    CHECK(ioctl(fd, VIDIOC_TRY_FMT, &f) == 0 && f.width == 1920 && f.pixelformat == 0x56595559);
    // The first and last bytes of the tail are enough to show that the 0x5a fill was cleared over
    // its whole length.
    CHECK(f.rest[0] == 0 && f.rest[167] == 0);
    memset(&f, 0, sizeof(f));
    f.type = 1;
    f.width = 320;
    f.height = 240;
    f.pixelformat = 0x50424752;
    CHECK(ioctl(fd, VIDIOC_S_FMT, &f) == 0);
    memset(&f, 0, sizeof(f));
    f.type = 1;
    // 320 pixels at 2 bytes each give 640 bytes per line. The struct was zeroed before the call,
    // so these numbers come from the driver.
    CHECK(ioctl(fd, VIDIOC_G_FMT, &f) == 0 && f.width == 320 && f.bytesperline == 640);
    static const u32 bad_types[] = {2, 3, 4, 9, 11, 0xffffffff};
    for (u32 type : bad_types) {
        f.type = type;
        CHECK(ioctl(fd, VIDIOC_G_FMT, &f) == -EINVAL);
    }

    // The words are count, type, memory and two reserved ones. The driver cuts the count from 20
    // to 8, and the reserved words must come back as zero.
    u32 req[5] = {20, 1, 1, 0xdead, 0xbeef};
    CHECK(ioctl(fd, VIDIOC_REQBUFS, req) == 0 && req[0] == 8 && req[3] == 0 && req[4] == 0);
    req[1] = 2;
    CHECK(ioctl(fd, VIDIOC_REQBUFS, req) == -EINVAL);
    v4d2_buffer b = {};
    b.type = 1;
    b.index = 3;
    // Length is 640 * 480 * 2 = 614400 = 0x96000, not the size of the 320x240 format set above,
    // and buffer 3 starts three such lengths in.
    CHECK(ioctl(fd, VIDIOC_QBUF, &b) == 0 && b.length == 614400 && b.m == 3 * 0x96000);
    // Multi-planar buffers carry at most 8 planes.
    b.type = 9;
    b.length = 9;
    b.m = 0x1000;
    // For type 9 the length counts planes and m points to them. Nine planes have to be refused for
    // their number before the array is read, otherwise the address would decide the error.
    CHECK(ioctl(fd, VIDIOC_QBUF, &b) == -EINVAL);
    b.length = 2;
    b.m = 16;
    // Two planes pass the limit, so this time the array is read and the bad address is what fails.
    CHECK(ioctl(fd, VIDIOC_QBUF, &b) == -EFAULT);
    close(fd);
    return 0;
}

int standards_and_inputs()
{
    int fd = open_video();
    CHECK(fd >= 0);
    const char* names[] = {"NTSC-M", "PAL", "PAL-BG", "PAL-H", "PAL-I", "PAL-DK"};
    for (u32 i = 0; i < 6; i++) {
        v4d2_standard s = {};
        s.index = i;
        CHECK(ioctl(fd, VIDIOC_ENUMSTD, &s) == 0);
        CHECK(!strcmp(s.name, names[i]));
    }
    v4d2_standard s = {};
    s.index = 0;
    // The fraction is the duration of one frame, not the rate: 1001/30000 of a second is about
    // 29.97 frames per second.
    CHECK(ioctl(fd, VIDIOC_ENUMSTD, &s) == 0 && s.id == 0x1000 && s.num == 1001 && s.den == 30000 &&
          s.framelines == 525);
    s.index = 1;
    CHECK(ioctl(fd, VIDIOC_ENUMSTD, &s) == 0 && s.id == 0xff && s.num == 1 && s.den == 25 && s.framelines == 625);
    s.index = 6;
    CHECK(ioctl(fd, VIDIOC_ENUMSTD, &s) == -EINVAL);

    u64 std = 0x100000;
    // A set of standards with nothing the driver supports is refused. Mixed with a supported one,
    // the extra bit is dropped: 0x1000 | 0x100000 is stored as 0x1000.
    CHECK(ioctl(fd, VIDIOC_S_STD, &std) == -EINVAL);
    std = 0x1000 | 0x100000;
    CHECK(ioctl(fd, VIDIOC_S_STD, &std) == 0);
    std = 0;
    CHECK(ioctl(fd, VIDIOC_G_STD, &std) == 0 && std == 0x1000);
    v4d2_streamparm p = {};
    p.type = 1;
    // The frame period equals the one listed for the standard selected just above, so this check
    // belongs after that S_STD.
    CHECK(ioctl(fd, VIDIOC_G_PARM, &p) == 0 && p.num == 1001 && p.den == 30000 && p.readbuffers == 2);
    p.type = 2;
    CHECK(ioctl(fd, VIDIOC_G_PARM, &p) == -EINVAL);

    // A plain word array stands in for the struct: 20 words are the 0x50 bytes of
    // VIDIOC_ENUMINPUT, with the index in word 0, the name from word 1 and the capabilities in
    // word 15.
    u32 input[20] = {};
    CHECK(ioctl(fd, VIDIOC_ENUMINPUT, input) == 0);
    CHECK(!strcmp((char*)&input[1], "Camera") && input[15] == 0x4);
    input[0] = 1;
    CHECK(ioctl(fd, VIDIOC_ENUMINPUT, input) == -EINVAL);
    close(fd);
    return 0;
}

int query_controls()
{
    int fd = open_video();
    CHECK(fd >= 0);
    // Walking the list from the start: class controls come first.
    static const u32 order[] = {0x980001, BRIGHTNESS, CONTRAST, MUTE, AUTOGAIN, GAIN, POWER_LINE, MIN_BUFS,
                                TEST_STRING, TEST_MASK, 0x9a0001, PAN_RESET, ISO, 0x9f0001, TEST_PATTERN};
    v4d2_queryctrl q = {};
    // Bit 31 asks for the first control with an id above the rest of the word. Starting from 0
    // this yields 0x980001; 0x80980001 then yields 0x980900, and so on.
    q.id = 0x80000000;
    for (u32 id : order) {
        CHECK(ioctl(fd, VIDIOC_QUERYCTRL, &q) == 0);
        // Prints both ids before the check fails, since the failed check alone would not tell
        // which control turned up.
        if (q.id != id)
            printf("    next control %x, wanted %x\n", q.id, id);
        CHECK(q.id == id);
        // The id comes back without the flag, so it has to be set again for each step.
        q.id |= 0x80000000;
    }
    CHECK(ioctl(fd, VIDIOC_QUERYCTRL, &q) == -EINVAL);

    q = {};
    q.id = 0x980001;
    // Type 6 is a class heading rather than a real control, so it is flagged both read-only (0x4)
    // and write-only (0x40).
    CHECK(ioctl(fd, VIDIOC_QUERYCTRL, &q) == 0 && q.type == 6 && q.flags == 0x44 && !strcmp(q.name, "User Controls"));
    q.id = BRIGHTNESS;
    CHECK(ioctl(fd, VIDIOC_QUERYCTRL, &q) == 0 && !strcmp(q.name, "Brightness"));
    // The default 128 is reported as declared although it is not a multiple of the step; only
    // values that are set get rounded.
    CHECK(q.minimum == 0 && q.maximum == 255 && q.step == 10 && q.default_value == 128 && q.flags == 0x20);
    q.id = MUTE;
    CHECK(ioctl(fd, VIDIOC_QUERYCTRL, &q) == 0 && q.type == 2);
    CHECK(q.minimum == 0 && q.maximum == 1 && q.step == 1 && q.default_value == 1);
    q.id = PAN_RESET;
    CHECK(ioctl(fd, VIDIOC_QUERYCTRL, &q) == 0 && q.type == 4 && q.flags == 0x40 && q.maximum == 0);
    q.id = POWER_LINE;
    CHECK(ioctl(fd, VIDIOC_QUERYCTRL, &q) == 0 && q.type == 3 && q.step == 1 && q.maximum == 3);
    q.id = GAIN;
    // While automatic gain is on, the gain is inactive (0x10) and volatile (0x80). Switching to
    // manual in auto_cluster_and_events clears both flags.
    CHECK(ioctl(fd, VIDIOC_QUERYCTRL, &q) == 0 && q.flags == (0x10 | 0x80));
    q.id = AUTOGAIN;
    CHECK(ioctl(fd, VIDIOC_QUERYCTRL, &q) == 0 && q.flags == 0x8);
    q.id = 0x980904;
    CHECK(ioctl(fd, VIDIOC_QUERYCTRL, &q) == -EINVAL);
    // The old private range counts the user class's driver controls.
    q.id = 0x08000000;
    // TEST_STRING has the lower id but is not counted, so index 0 of the private range is the
    // bitmask. The id comes back as it was asked, not as 0x981002.
    CHECK(ioctl(fd, VIDIOC_QUERYCTRL, &q) == 0 && q.id == 0x08000000 && !strcmp(q.name, "Test Bitmask"));

    v4d2_querymenu m = {};
    m.id = POWER_LINE;
    const char* items[] = {"Disabled", "50 Hz", "60 Hz", "Auto"};
    for (u32 i = 0; i < 4; i++) {
        m.index = i;
        CHECK(ioctl(fd, VIDIOC_QUERYMENU, &m) == 0 && !strcmp(m.name, items[i]));
    }
    m.index = 4;
    CHECK(ioctl(fd, VIDIOC_QUERYMENU, &m) == -EINVAL);
    m.id = TEST_PATTERN;
    m.index = 1;
    CHECK(ioctl(fd, VIDIOC_QUERYMENU, &m) == -EINVAL);  // skipped
    m.index = 2;
    CHECK(ioctl(fd, VIDIOC_QUERYMENU, &m) == -EINVAL);  // empty text
    m.index = 3;
    CHECK(ioctl(fd, VIDIOC_QUERYMENU, &m) == 0 && !strcmp(m.name, "Checkers"));
    m.id = ISO;
    m.index = 2;
    // This menu holds integers, so the answer is read from value, which shares its bytes with
    // name.
    CHECK(ioctl(fd, VIDIOC_QUERYMENU, &m) == 0 && m.value == 400);
    m.id = BRIGHTNESS;
    CHECK(ioctl(fd, VIDIOC_QUERYMENU, &m) == -EINVAL);
    close(fd);
    return 0;
}

int control_values()
{
    int fd = open_video();
    CHECK(fd >= 0);
    int out;
    // Brightness runs from 0 to 255 in steps of 10, with halves going up: 13 gives 10, 15 gives
    // 20. 255 would go to 260, beyond the maximum, so it ends at 250. Values out of range are
    // clamped first, and the bitmask loses its undeclared bits. The last brightness entry leaves
    // 250, which checks further down rely on.
    struct {
        u32 id;
        int set, got;
    } const rounding[] = {{BRIGHTNESS, 13, 10},  {BRIGHTNESS, 15, 20}, {BRIGHTNESS, 255, 250},
                          {BRIGHTNESS, -5, 0},   {MUTE, 7, 1},         {TEST_MASK, 0xff, 0x0f},
                          {BRIGHTNESS, 1000, 250}, {POWER_LINE, 2, 2}};
    for (const auto& r : rounding) {
        CHECK(set_ctrl(fd, r.id, r.set, &out) == 0 && out == r.got);
        CHECK(get_ctrl(fd, r.id) == r.got);
    }
    // Menus are not clamped: an index past the end gives ERANGE, while one in range that is
    // skipped or has no text gives EINVAL.
    CHECK(set_ctrl(fd, POWER_LINE, 4) == -ERANGE);
    CHECK(set_ctrl(fd, TEST_PATTERN, 1) == -EINVAL);
    CHECK(set_ctrl(fd, TEST_PATTERN, 2) == -EINVAL);
    CHECK(set_ctrl(fd, MIN_BUFS, 3) == -EACCES);
    CHECK(set_ctrl(fd, 0x980904, 3) == -EINVAL);
    CHECK(get_ctrl(fd, PAN_RESET) == -EACCES);
    // A button takes any value, even though its maximum is 0.
    CHECK(set_ctrl(fd, PAN_RESET, 5) == 0);
    // A refusal by the driver leaves the value alone.
    CHECK(set_ctrl(fd, CONTRAST, 100) == -EBUSY && get_ctrl(fd, CONTRAST) == 50);
    // A string does not fit the single int of the simple request and needs the extended one.
    CHECK(get_ctrl(fd, TEST_STRING) == -EINVAL);

    // Extended requests: strings, rounding, refusals and the error index.
    char str[16] = "abc";
    v4d2_ext_control c[3] = {};
    v4d2_ext_controls cs = {};
    cs.ctrl_class = 0x980000;
    cs.count = 1;
    cs.controls = c;
    c[0].id = TEST_STRING;
    c[0].size = 16;
    c[0].string = str;
    // The size of 16 is that of the buffer; the length of the text is what counts. Three
    // characters are too few and ten, further down, too many, while four are accepted.
    CHECK(ioctl(fd, VIDIOC_S_EXT_CTRLS, &cs) == -ERANGE);
    memcpy(str, "abcd", 5);
    CHECK(ioctl(fd, VIDIOC_S_EXT_CTRLS, &cs) == 0);
    memset(str, 0, sizeof(str));
    CHECK(ioctl(fd, VIDIOC_G_EXT_CTRLS, &cs) == 0 && !strcmp(str, "abcd"));
    c[0].size = 3;
    // A buffer of 3 cannot hold four characters and the terminator, so the call fails and reports
    // the 5 bytes needed. Since size has been overwritten, it is set to 16 again before the next
    // use.
    CHECK(ioctl(fd, VIDIOC_G_EXT_CTRLS, &cs) == -ENOSPC && c[0].size == 5);
    memcpy(str, "abcdefghij", 11);
    c[0].size = 16;
    CHECK(ioctl(fd, VIDIOC_S_EXT_CTRLS, &cs) == -ERANGE);
    c[0].string = (char*)16;
    CHECK(ioctl(fd, VIDIOC_S_EXT_CTRLS, &cs) == -EFAULT);
    // A string refused for its length leaves the controls before it alone.
    c[1] = c[0];
    c[1].string = str;
    memcpy(str, "abc", 4);
    c[0] = {};
    c[0].id = BRIGHTNESS;
    c[0].value = 100;
    cs.count = 2;
    // An error index equal to the count means that the request failed before any control was
    // applied. Brightness therefore stays at 250 and not 100.
    CHECK(ioctl(fd, VIDIOC_S_EXT_CTRLS, &cs) == -ERANGE && cs.error_idx == 2);
    CHECK(get_ctrl(fd, BRIGHTNESS) == 250);

    c[0] = {};
    c[0].id = BRIGHTNESS;
    c[0].value = 44;
    c[1].id = MIN_BUFS;
    c[1].value = 4;
    cs.count = 2;
    CHECK(ioctl(fd, VIDIOC_S_EXT_CTRLS, &cs) == -EACCES && cs.error_idx == 2);
    CHECK(get_ctrl(fd, BRIGHTNESS) == 250);
    // For the same refusal, a try points to the offending element, index 1, where the set above
    // gives the count.
    CHECK(ioctl(fd, VIDIOC_TRY_EXT_CTRLS, &cs) == -EACCES && cs.error_idx == 1);
    c[1].id = POWER_LINE;
    c[1].value = 1;
    // The try writes the rounded value back into the array, 44 becoming 40, but leaves the control
    // at 250. The set that follows is what stores it.
    CHECK(ioctl(fd, VIDIOC_TRY_EXT_CTRLS, &cs) == 0 && c[0].value == 40);
    CHECK(get_ctrl(fd, BRIGHTNESS) == 250);
    CHECK(ioctl(fd, VIDIOC_S_EXT_CTRLS, &cs) == 0);
    CHECK(get_ctrl(fd, BRIGHTNESS) == 40 && get_ctrl(fd, POWER_LINE) == 1);
    // A control of another class: the try names it, the set names none.
    c[1].id = 0x9a0917;
    CHECK(ioctl(fd, VIDIOC_TRY_EXT_CTRLS, &cs) == -EINVAL && cs.error_idx == 1);
    CHECK(ioctl(fd, VIDIOC_S_EXT_CTRLS, &cs) == -EINVAL && cs.error_idx == 2);
    // One more than the limit; malformed_requests shows that 1024 itself gets as far as reading
    // the array.
    cs.count = 1025;
    CHECK(ioctl(fd, VIDIOC_S_EXT_CTRLS, &cs) == -EINVAL);
    cs.count = 2;
    cs.controls = (v4d2_ext_control*)16;
    CHECK(ioctl(fd, VIDIOC_S_EXT_CTRLS, &cs) == -EFAULT);
    // With no controls listed, the request just asks whether the class exists: 0x9a0000 has
    // controls on this node, 0x9b0000 has none.
    cs.count = 0;
    cs.ctrl_class = 0x9a0000;
    CHECK(ioctl(fd, VIDIOC_TRY_EXT_CTRLS, &cs) == 0);
    cs.ctrl_class = 0x9b0000;
    CHECK(ioctl(fd, VIDIOC_TRY_EXT_CTRLS, &cs) == -EINVAL);
    close(fd);
    return 0;
}

int dequeue(int fd, v4d2_event* ev)
{
    // Clears the event so that fields of an earlier one cannot satisfy the next check. Both users
    // of the queue open the node non-blocking, so an empty queue returns ENOENT instead of
    // waiting.
    memset(ev, 0, sizeof(*ev));
    return ioctl(fd, VIDIOC_DQEVENT, ev);
}

int auto_cluster_and_events()
{
    int fd = open_video(O_RDWR | O_NONBLOCK);
    int other = open_video(O_RDWR | O_NONBLOCK);
    CHECK(fd >= 0 && other >= 0);
    v4d2_event ev;
    CHECK(dequeue(fd, &ev) == -ENOENT);

    // Automatic gain: the gain reads back from the hardware.
    CHECK(get_ctrl(fd, GAIN) == 42);
    // Type 3 is a control event, and flag 1 asks for one to be queued at once with the current
    // state.
    v4d2_event_subscription sub = {3, GAIN, 1, {}};
    CHECK(ioctl(fd, VIDIOC_SUBSCRIBE_EVENT, &sub) == 0);
    CHECK(dequeue(fd, &ev) == 0 && ev.type == 3 && ev.id == GAIN && ev.u.ctrl.changes == 3);
    // The event carries the stored value 10, while the read above fetched 42 from the hardware.
    CHECK(ev.u.ctrl.value == 10 && ev.u.ctrl.flags == 0x90 && ev.pending == 0 && ev.sequence == 0);
    // Switching to manual keeps the last automatic value and tells every
    // handle, the requester included.
    CHECK(set_ctrl(fd, AUTOGAIN, 0) == 0);
    // Changes is a mask, 1 for the value and 2 for the flags. Here both move: the value from 10 to
    // 42 and the flags from 0x90 to 0.
    CHECK(dequeue(fd, &ev) == 0 && ev.id == GAIN && ev.u.ctrl.changes == 3 && ev.u.ctrl.value == 42);
    CHECK(ev.u.ctrl.flags == 0);
    CHECK(get_ctrl(fd, GAIN) == 42);
    CHECK(set_ctrl(fd, GAIN, 77) == 0);
    CHECK(dequeue(fd, &ev) == -ENOENT);  // no feedback for one's own change
    CHECK(set_ctrl(other, GAIN, 78) == 0);
    CHECK(dequeue(fd, &ev) == 0 && ev.u.ctrl.changes == 1 && ev.u.ctrl.value == 78);
    CHECK(set_ctrl(fd, AUTOGAIN, 1) == 0);
    CHECK(dequeue(fd, &ev) == 0 && ev.u.ctrl.changes == 2 && ev.u.ctrl.flags == 0x90);

    // A ring of one keeps the newest event and merges the changes; the
    // sequence counts every event offered.
    sub = {3, BRIGHTNESS, 0, {}};
    CHECK(ioctl(fd, VIDIOC_SUBSCRIBE_EVENT, &sub) == 0);
    // Subscribing twice succeeds but adds no second subscription; the three changes below still
    // leave a single event.
    CHECK(ioctl(fd, VIDIOC_SUBSCRIBE_EVENT, &sub) == 0);
    // The changes come from the other handle because a handle gets no event for its own. All three
    // values are multiples of the step, so none is altered by rounding.
    CHECK(set_ctrl(other, BRIGHTNESS, 100) == 0);
    CHECK(set_ctrl(other, BRIGHTNESS, 110) == 0);
    CHECK(set_ctrl(other, BRIGHTNESS, 120) == 0);
    CHECK(dequeue(fd, &ev) == 0 && ev.id == BRIGHTNESS && ev.u.ctrl.value == 120 && ev.pending == 0);
    u32 seq = ev.sequence;
    CHECK(dequeue(fd, &ev) == -ENOENT);

    // Vertical sync: a ring of two with three events queued.
    sub = {1, 0, 0, {}};
    CHECK(ioctl(fd, VIDIOC_SUBSCRIBE_EVENT, &sub) == 0);
    for (int i = 0; i < 3; i++)
        CHECK(ioctl(fd, VIDIOC_PRIVATE_VSYNC, 0L) == 0);
    // The three events are numbered seq + 1 to seq + 3. The ring of two has dropped the oldest, so
    // seq + 2 comes out first with one still pending.
    CHECK(dequeue(fd, &ev) == 0 && ev.type == 1 && ev.u.data[0] == 4 && ev.pending == 1 && ev.sequence == seq + 2);
    CHECK(dequeue(fd, &ev) == 0 && ev.type == 1 && ev.pending == 0 && ev.sequence == seq + 3);
    // Unsubscribing everything drops what is queued.
    CHECK(ioctl(fd, VIDIOC_PRIVATE_VSYNC, 0L) == 0);
    sub = {0, 0, 0, {}};
    CHECK(ioctl(fd, VIDIOC_UNSUBSCRIBE_EVENT, &sub) == 0);
    CHECK(dequeue(fd, &ev) == -ENOENT);
    // Type 0 stands for all events when unsubscribing, but it cannot be subscribed to.
    CHECK(ioctl(fd, VIDIOC_SUBSCRIBE_EVENT, &sub) == -EINVAL);
    sub = {3, 0x980904, 0, {}};
    CHECK(ioctl(fd, VIDIOC_SUBSCRIBE_EVENT, &sub) == -EINVAL);
    sub = {5, 0, 0, {}};
    CHECK(ioctl(fd, VIDIOC_SUBSCRIBE_EVENT, &sub) == -EINVAL);
    // The empty queue is noticed before anything is copied out, so the bad address does not
    // matter.
    CHECK(ioctl(fd, VIDIOC_DQEVENT, 16L) == -ENOENT);
    close(other);
    close(fd);
    return 0;
}

int priorities()
{
    int a = open_video(), b = open_video();
    CHECK(a >= 0 && b >= 0);
    u32 prio = 0;
    CHECK(ioctl(a, VIDIOC_G_PRIORITY, &prio) == 0 && prio == 2);
    prio = 3;
    CHECK(ioctl(b, VIDIOC_S_PRIORITY, &prio) == 0);
    // The query reports the highest priority held on the node, not the caller's own: a still has 2
    // but reads the 3 that b has taken.
    CHECK(ioctl(a, VIDIOC_G_PRIORITY, &prio) == 0 && prio == 3);
    CHECK(set_ctrl(a, BRIGHTNESS, 30) == -EBUSY);
    // 120 was left by auto_cluster_and_events. Driver state carries over between cases, so this
    // one depends on running after it.
    CHECK(get_ctrl(a, BRIGHTNESS) == 120);
    CHECK(set_ctrl(b, BRIGHTNESS, 30) == 0);
    prio = 4;
    CHECK(ioctl(b, VIDIOC_S_PRIORITY, &prio) == -EINVAL);
    // Closing b gives up its priority, which makes a the highest again and lets its change
    // through.
    close(b);
    CHECK(set_ctrl(a, BRIGHTNESS, 60) == 0);
    close(a);
    return 0;
}

int malformed_requests()
{
    int fd = open_video();
    CHECK(fd >= 0);
    // Not offered, never offered, and unknown requests.
    u8 buf[256] = {};
    CHECK(ioctl(fd, VIDIOC_G_TUNER, buf) == -ENOTTY);
    CHECK(ioctl(fd, VIDIOC_DBG_G_REGISTER, buf) == -ENOTTY);
    CHECK(ioctl(fd, 0xc0045600, buf) == 0);    // known number, other size: the default hook
    // The result is the request number from the low byte, which shows that a positive return from
    // the hook reaches user space unchanged.
    CHECK(ioctl(fd, 0x20005696, 0L) == 0x96);  // beyond the table
    CHECK(ioctl(fd, 0x40045400, buf) == 0);    // another family reaches the default hook too
    CHECK(ioctl(fd, VIDIOC_G_CTRL, 8L) == -EFAULT);
    // On MIPS, addresses from 0x80000000 up belong to the kernel and must be refused as a user
    // pointer.
    CHECK(ioctl(fd, VIDIOC_QUERYCTRL, 0x80001000L) == -EFAULT);
    v4d2_queryctrl q = {};
    // This id has the next-control bit set and lies above every control, so there is nothing to
    // move on to.
    q.id = 0xffffffff;
    CHECK(ioctl(fd, VIDIOC_QUERYCTRL, &q) == -EINVAL);
    v4d2_ext_controls cs = {};
    cs.count = 1024;
    cs.controls = (v4d2_ext_control*)16;
    CHECK(ioctl(fd, VIDIOC_G_EXT_CTRLS, &cs) == -EFAULT);
    // No seeking on a node; reads and writes the driver does not offer.
    CHECK(sys(NR_LSEEK, fd, 0, 0) < 0);
    CHECK(read(fd, buf, 4) == -EINVAL);
    CHECK(write(fd, buf, 4) == -EINVAL);
    close(fd);
    CHECK(open("/dev/video2", O_RDWR) < 0);
    return 0;
}

int file_handle_controls()
{
    int fd = open("/dev/video1", O_RDWR);
    CHECK(fd >= 0);
    v4d2_capability cap = {};
    CHECK(ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0 && !strcmp((char*)cap.driver, "vtest2"));
    // The node offers no controls, but the file's handle has some.
    v4d2_queryctrl q = {};
    q.id = 0x980903;
    CHECK(ioctl(fd, VIDIOC_QUERYCTRL, &q) == 0 && !strcmp(q.name, "Hue") && q.minimum == -90);
    CHECK(set_ctrl(fd, 0x980903, -33) == 0 && get_ctrl(fd, 0x980903) == -33);
    u32 prio;
    CHECK(ioctl(fd, VIDIOC_G_PRIORITY, &prio) == -ENOTTY);
    // A failed timings query still hands back what it filled in.
    u32 timings[33];
    // 33 words are the 0x84 bytes of VIDIOC_QUERY_DV_TIMINGS. After the 0xff fill, zeros in the
    // first and last word prove that the whole struct was copied back despite the error.
    memset(timings, 0xff, sizeof(timings));
    CHECK(ioctl(fd, VIDIOC_QUERY_DV_TIMINGS, timings) == -ENOLINK);
    CHECK(timings[0] == 0 && timings[1] == 1280 && timings[32] == 0);
    close(fd);
    return 0;
}

int unplugged_node()
{
    int fd = open_video();
    CHECK(fd >= 0);
    struct {
        int fd;
        short events, revents;
    } p = {fd, 1 | 4, 0};
    // A timeout of 0 makes poll return at once; before the unplug neither reading nor writing is
    // ready.
    CHECK(sys(NR_POLL, (long)&p, 1, 0) == 0 && p.revents == 0);
    CHECK(ioctl(fd, VIDIOC_PRIVATE_UNPLUG, 0L) == 0);
    v4d2_capability cap;
    CHECK(ioctl(fd, VIDIOC_QUERYCAP, &cap) == -ENODEV);
    // 0x18 is error and hang-up together. Poll reports these without their being requested in
    // events, so a waiting program learns that the device is gone.
    CHECK(sys(NR_POLL, (long)&p, 1, 0) == 1 && p.revents == 0x18);
    CHECK(open_video() == -ENODEV);
    static char text[64];
    // The sysfs entry disappears with the unplug, even though a file on the node is still open.
    CHECK(slurp("/sys/class/video4drelm/video0/name", text, sizeof(text)) < 0);
    // The last close comes after the device has gone and must still succeed; opening the node
    // afterwards has to fail, whatever the error.
    CHECK(close(fd) == 0);
    CHECK(open_video() < 0);
    return 0;
}

// The order matters: priorities expects the brightness left by the events case, and unplugged_node
// has to come last because it removes the node that most other cases open.
const test_case cases[] = {
    {"capabilities and attributes", capabilities_and_attributes},
    {"formats and buffers", formats_and_buffers},
    {"standards and inputs", standards_and_inputs},
    {"query controls", query_controls},
    {"control values", control_values},
    {"auto cluster and events", auto_cluster_and_events},
    {"priorities", priorities},
    {"malformed requests", malformed_requests},
    {"file handle controls", file_handle_controls},
    {"unplugged node", unplugged_node},
};

}  // namespace

int main(int, char**, char**)
{
    // As /init the program starts without these mounts, and the first case already reads from
    // /proc and /sys.
    sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    sys(nr::mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0);
    return run_cases("video", cases);
}
