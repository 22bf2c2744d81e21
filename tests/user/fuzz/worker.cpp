// One worker life: set up a little world of files, descriptors and
// mappings, then make random calls with arguments that are sometimes sound
// and often hostile.  The worker's own memory is kept out of the kernel's
// reach: every buffer handed to the kernel lies in a mapping of its own
// followed by an unmapped page, so an overlong length faults instead of
// overwriting the worker.
#include "fuzz.h"

namespace fuzz {

namespace {

constexpr u32 PAGE = 4096;
constexpr int O_RDONLY = 0, O_RDWR = 2, O_CREAT = 0x100, O_NONBLOCK = 0x80, O_NOCTTY = 0x800,
              O_DIRECTORY = 0x10000;
constexpr u32 CLONE_VM = 0x100, CLONE_VFORK = 0x4000;
constexpr int AF_UNIX = 1, AF_INET = 2, AF_NETLINK = 16, AF_PACKET = 17;
constexpr long nr_exit = 4001, nr_open = 4005, nr_close = 4006, nr_chdir = 4012, nr_mkdir = 4039,
               nr_symlink = 4083, nr_ftruncate = 4093, nr_setgroups = 4081, nr_setresuid = 4185,
               nr_setresgid = 4190, nr_socket = 4183, nr_socketpair = 4184, nr_getuid = 4024, nr_getgid = 4047;

// Regions the kernel reads and writes; each is followed by an unmapped
// guard page.
struct region {
    char* base;
    u32 size;
};

struct world {
    rng r;
    const settings* s;
    slot_state* state;
    int log_fd;
    bool sub;  // a forked child of a worker: makes a few calls and exits

    region data;    // private anonymous, read-write
    region shared;  // shared anonymous
    region file;    // shared mapping of a file of ours
    region rdonly;  // read-only
    region paths;   // path names

    int fds[40];
    unsigned nfds;
    struct {
        int fd, family;
    } socks[10];  // sockets that parse control records
    unsigned nsocks;
    pid_t kids[8];
    unsigned nkids;
    u32 maps[8], maplens[8];
    unsigned nmaps;
    u32 pathslot;
    bt_pool bt;
};

world w;

u32 word(const char* p) { return (u32)(unsigned long)p; }

char* map_region(u32 pages, int prot, int flags, int fd)
{
    // One more page is mapped and then unmapped so that the page after the
    // region is known to be a hole.
    char* p = (char*)mmap(nullptr, (pages + 1) * PAGE, prot, flags, fd, 0);
    if (mmap_failed(p))
        return nullptr;
    munmap(p + pages * PAGE, PAGE);
    return p;
}

// Boundary values first: most faults hide at the edges.
constexpr u32 interesting[] = {0,          1,          2,          3,          4,          7,
                               8,          15,         16,         31,         32,         63,
                               64,         127,        128,        255,        256,        511,
                               512,        1023,       1024,       4095,       4096,       4097,
                               8191,       8192,       65535,      65536,      0x7fff,     0x8000,
                               0xffff,     0x10000,    0x7fffffff, 0x80000000, 0xfffffffe, 0xffffffff,
                               0xfffff000, 0x7ffff000, 0x80000001, 0x3fffffff, 0x40000000, 0xc0000000};

u32 any_word()
{
    switch (w.r.below(4)) {
    case 0:
        return w.r.pick(interesting);
    case 1:
        return w.r.below(64);
    case 2:
        return -(u32)w.r.below(64);
    default:
        return w.r.next();
    }
}

// Addresses no buffer should be at.
u32 hostile_pointer()
{
    const u32 fixed[] = {0,          1,          0xfff,      0x1000,     0x7ffffff0, 0x7fffffff,
                         0x80000000, 0x80001000, 0x80400000, 0xa0000000, 0xbfc00000, 0xc0000000,
                         0xfffff000, 0xffffffff, 0xfffffffc};
    switch (w.r.below(6)) {
    case 0:
        return w.r.pick(fixed);
    case 1:  // just before the hole after a region
        return word(w.data.base + w.data.size - 1 - w.r.below(16));
    case 2:  // the hole itself
        return word(w.data.base + w.data.size + w.r.below(PAGE));
    case 3:  // memory the kernel may read but not write
        return word(w.rdonly.base + w.r.below(w.rdonly.size));
    case 4:  // unaligned
        return word(w.data.base + 1 + 4 * w.r.below(64));
    default:
        return w.r.next();
    }
}

u32 buffer()
{
    switch (w.r.below(10)) {
    case 0:
    case 1:
        return hostile_pointer();
    case 2:
        return word(w.file.base + w.r.below(w.file.size));
    case 3:
        return word(w.shared.base + 4 * w.r.below(w.shared.size / 4));
    default:
        // Page-aligned mostly, so that most lengths fit.
        return word(w.data.base + (w.r.one_in(3) ? 4 * w.r.below(w.data.size / 4) : PAGE * w.r.below(8)));
    }
}

u32 length()
{
    switch (w.r.below(5)) {
    case 0:
        return w.r.pick(interesting);
    case 1:
        return any_word();
    default:
        return w.r.below(w.r.one_in(4) ? 5000 : 300);
    }
}

// Whether n bytes at addr lie in the data region (without overflowing on
// hostile addresses near the top of memory).
bool in_data(u32 addr, u32 n)
{
    u32 base = word(w.data.base);
    return addr >= base && addr - base <= w.data.size && w.data.size - (addr - base) >= n;
}

// Fills a region of the data buffer with something a kernel might parse.
void scribble(u32 addr, u32 n)
{
    char* p = (char*)(unsigned long)addr;
    if (!in_data(addr, n))
        return;
    switch (w.r.below(4)) {
    case 0:
        memset(p, 0, n);
        break;
    case 1:
        for (u32 i = 0; i < n; i++)
            p[i] = (char)w.r.next();
        break;
    case 2:
        for (u32 i = 0; i + 4 <= n; i += 4) {
            u32 v = any_word();
            memcpy(p + i, &v, 4);
        }
        break;
    default:
        for (u32 i = 0; i < n; i++)
            p[i] = "fuzz data 0123456789\n"[i % 21];
        break;
    }
}

constexpr const char* fixed_paths[] = {
    "/", ".", "..", "", "f0", "f1", "f2", "d0", "d0/f3", "d0/d1", "l0", "l1", "l2", "missing", "f0/",
    "d0/../f0", "/tmp", "/tmp/../tmp/.", "///tmp//./", "/proc", "/proc/self", "/proc/self/status",
    "/proc/self/stat", "/proc/self/fd/0", "/proc/self/fd", "/proc/self/cwd", "/proc/self/exe",
    "/proc/1/status", "/proc/1/wchan", "/proc/meminfo", "/proc/mounts", "/proc/self/mountinfo",
    "/proc/cpuinfo", "/proc/interrupts", "/proc/iomem", "/proc/stat", "/proc/sys", "/proc/2/stat",
    "/proc/kcore", "/proc/kpageflags", "/proc/kpagecount", "/proc/timer_list", "/proc/config.gz",
    "/proc/net", "/proc/self/net/stat", "/dev/autofs", "/relay/chan0", "/relay/chan1",
    "/dev", "/dev/null", "/dev/zero", "/dev/full", "/dev/console", "/dev/tty", "/dev/kmsg",
    "/dev/urandom", "/dev/random", "/dev/ttyS1", "/dev/ttyS2", "/dev/sda1", "/dev/i2c-0", "/dev/video0",
    "/dev/hidraw0", "/dev/snd/timer", "/dev/snd/seq", "/proc/asound/seq/clients", "/sys", "/sys/kernel", "/dev/mixer", "/dev/dsp", "/proc/asound/oss/sndstat",
    "/proc/asound/card0/oss_mixer", "/dev/snd/controlC0", "/dev/snd/pcmC0D0p", "/dev/snd/pcmC0D0c",
    "/sys/devices", "../w0/f0", "../w1/d0", "/tmp/w2/f1", "/init/x", "d0/d1/d2/d3"};

// A path name in one of the two slots of the paths region, or ending at
// its hole; returns its address.
u32 path()
{
    if (w.r.one_in(12))
        return hostile_pointer();
    char* slot = w.paths.base + (w.pathslot++ % 2) * 4352;
    char* end = w.paths.base + w.paths.size;
    u32 kind = w.r.below(20);
    if (kind < 12) {
        const char* p = w.r.pick(fixed_paths);
        if (w.s->log == channel::uart2 && !strcmp(p, "/dev/ttyS2"))
            p = "/dev/ttyS1";
        memcpy(slot, p, strlen(p) + 1);
    } else if (kind < 15) {
        // A short random name in the worker's directory.
        u32 n = 1 + w.r.below(3);
        for (u32 i = 0; i < n; i++)
            slot[i] = "fdlx0123./"[w.r.below(10)];
        slot[n] = 0;
    } else if (kind < 18) {
        // Long names: one long component, or a long total, near the limits.
        constexpr u32 lengths[] = {254, 255, 256, 257, 1000, 4000, 4083, 4084, 4090, 4094, 4095, 4096, 4097, 4300};
        u32 n = w.r.pick(lengths);
        if ((w.s->avoid & avoid_namelen) && n >= 4084)
            n = 4083;
        bool components = w.r.one_in(2);
        for (u32 i = 0; i < n; i++)
            slot[i] = components && i % 8 == 7 ? '/' : 'a' + i % 26;
        slot[n] = 0;
    } else if (kind < 19) {
        // No terminator before the hole.
        u32 n = 1 + w.r.below(5000);
        if ((w.s->avoid & avoid_namelen) && n >= 4084)
            n = 4083;
        if (n > w.paths.size)
            n = w.paths.size;
        memset(end - n, 'z', n);
        return word(end - n);
    } else {
        // Bytes that are not a sensible name at all.
        u32 n = w.r.below(64);
        for (u32 i = 0; i < n; i++)
            slot[i] = (char)(1 + w.r.below(255));
        slot[n] = 0;
    }
    return word(slot);
}

u32 descriptor()
{
    switch (w.r.below(8)) {
    case 0: {
        constexpr u32 bad[] = {0xffffffff, 0xffffff9c /* AT_FDCWD */, 3, 63, 64, 255, 256, 1023, 1024, 65536,
                               0x7fffffff, 0x80000000};
        return w.r.pick(bad);
    }
    case 1:
        return w.r.below(3);
    default:
        return w.nfds ? w.fds[w.r.below(w.nfds)] : 0;
    }
}

u32 pid_arg()
{
    switch (w.r.below(8)) {
    case 0:
        return 0;
    case 1:
        return getpid();
    case 2:
        return 1;
    case 3:
        return w.nkids ? w.kids[w.r.below(w.nkids)] : 2;
    case 4:
        return -(u32)getpid();
    case 5:
        return 0xffffffff;
    case 6:
        return w.r.below(100);
    default:
        return any_word();
    }
}

u32 time_record()
{
    if (w.r.one_in(6))
        return hostile_pointer();
    u32 a = word(w.data.base + 8 * w.r.below(w.data.size / 8 - 1));
    u32* t = (u32*)(unsigned long)a;
    t[0] = w.r.one_in(8) ? any_word() : 0;
    t[1] = w.r.one_in(8) ? any_word() : w.r.below(2000000);  // nanoseconds (or microseconds)
    return a;
}

u32 iov_array()
{
    if (w.r.one_in(6))
        return hostile_pointer();
    u32 a = word(w.data.base + w.data.size - 8 * 16);
    u32* v = (u32*)(unsigned long)a;
    for (int i = 0; i < 16; i++) {
        v[2 * i] = w.r.one_in(5) ? hostile_pointer() : word(w.data.base + PAGE * w.r.below(8));
        v[2 * i + 1] = w.r.one_in(6) ? length() : w.r.below(600);
    }
    return a;
}

u32 string_vector()
{
    if (w.r.one_in(4))
        return w.r.one_in(2) ? 0 : hostile_pointer();
    u32 a = word(w.data.base + w.data.size - 8 * 16 - 64);
    u32* v = (u32*)(unsigned long)a;
    char* strs = w.data.base + w.data.size - 256 * 2 - 512;
    memcpy(strs, "fuzz\0-x\0HOME=/\0", 16);
    u32 n = w.r.below(10);
    for (u32 i = 0; i < n; i++)
        v[i] = w.r.one_in(6) ? hostile_pointer() : word(strs + 5 * w.r.below(3));
    v[n] = 0;
    return a;
}

u32 fstype()
{
    constexpr const char* types[] = {"tmpfs", "ramfs", "proc", "sysfs", "devtmpfs", "rootfs", "bogus", "", "ubifs",
                                     "autofs"};
    if (w.r.one_in(6))
        return hostile_pointer();
    char* slot = w.paths.base + 2 * 4352;
    const char* t = w.r.pick(types);
    memcpy(slot, t, strlen(t) + 1);
    return word(slot);
}

u32 ioctl_command()
{
    constexpr u32 cmds[] = {
        0x5401, 0x5402, 0x5403, 0x5404, 0x5405, 0x5406, 0x5407, 0x540d, 0x540e, 0x540f, 0x5410,
        0x740d, 0x740e, 0x7472, 0x5472, 0x741d, 0x741b, 0x741c, 0x741a, 0x5470, 0x80087467, 0x40087468,
        0x746e, 0x746f, 0x5471, 0x7401, 0x7400, 0x6601, 0x6602, 0x667d, 0x667e, 0x667f, 0x7474, 0x7475,
        0x80047476, 0x40047477, 0x80047478, 0x5481, 0x5482, 0x467f, 0x5483, 0x5484, 0x5485, 0x5486,
        0x5488, 0x548b, 0x548c, 0x5490, 0x5491, 0x5492, 0x5480, 0x7416, 0x4030542a, 0x8030542b,
        0x8030542c, 0x8030542d, 0x40045432, 0x80045436, 0x5437, 0x40045440, 0x5427, 0x5428, 0x7408,
        0x7409, 0x740a,
        // Block-device, random-pool and generic ones.
        0x20001260, 0x40041272, 0x20001268, 0x40045200, 0x80045201, 0x80085203, 0x20005206,
        // Wireless extensions: settings, scans, keys, statistics, private requests.
        0x8b00, 0x8b01, 0x8b04, 0x8b05, 0x8b06, 0x8b07, 0x8b0b, 0x8b0d, 0x8b0f, 0x8b10, 0x8b11, 0x8b15,
        0x8b18, 0x8b19, 0x8b1a, 0x8b1b, 0x8b1c, 0x8b1d, 0x8b20, 0x8b2a, 0x8b2b, 0x8b2c, 0x8b32, 0x8b34,
        0x8b35, 0x8b36, 0x8b40, 0x8be0, 0x8be1, 0x8bff,
        // I2C character device: retries, timeout, addresses, functions,
        // combined transfers, PEC and SMBus.
        0x0701, 0x0702, 0x0703, 0x0704, 0x0705, 0x0706, 0x0707, 0x0708, 0x0720,
        // Raw HID: descriptor size and contents, identity, name, physical
        // path, feature reports of several lengths.
        0x40044801, 0x50044802, 0x40084803, 0x40404804, 0x40004805, 0xc0024806, 0xc0044807, 0xd0014807,
        // Video: capabilities, formats, buffers, streaming, controls, events.
        0x40685600, 0xc0405602, 0xc0cc5604, 0xc0cc5605, 0xc0145608, 0xc0445609, 0xc044560f, 0xc0445611,
        0x80045612, 0xc0cc5616, 0x80085618, 0xc050561a, 0xc008561b, 0xc008561c, 0x20005646, 0xc0185647,
        0xc0185648, 0x40805659, 0x8020565a, 0xc0f8565c,
        // The automounter's root directory and its control device.
        0x20009360, 0x20009361, 0x20009362, 0x40049363, 0xc0049364, 0x410c9365, 0x80049366, 0x40049367,
        0x40049370, 0xc0189371, 0xc0189372, 0xc0189373, 0xc0189374, 0xc0189375, 0xc0189376, 0xc0189377,
        0xc0189378, 0xc0189379, 0xc018937a, 0xc018937b, 0xc018937c, 0xc018937d, 0xc018937e, 0xc0189380,
        // Framebuffer requests: settings, colour maps, panning, console
        // mapping, blanking, the cursor and the test driver's own.
        0x4600, 0x4601, 0x4602, 0x4604, 0x4605, 0x4606, 0x460f, 0x4610, 0x4611, 0xc0484608, 0x46f0,
        // OSS mixer: information, masks, record source, channel volumes in and out of range.
        0x405C4D65, 0x40304D65, 0xC0044DFF, 0x40044D76, 0x40044DF9, 0x40044DFE, 0x40044DFB, 0x40044DFD,
        0x40044DFC, 0x40044DFF, 0xC0044D00, 0x40044D00, 0xC0044D07, 0xC0044D1F, 0x40044DF0, 0x20004D00,
        // OSS digital audio: reset, sync, rate, format, channels, fragments, triggers, space and pointers.
        0x20005000, 0x20005001, 0xC0045002, 0xC0045003, 0xC0045004, 0xC0045005, 0xC0045006, 0x20005008,
        0xC0045009, 0xC004500A, 0x4004500B, 0x4010500C, 0x4010500D, 0x2000500E, 0x4004500F, 0x40045010,
        0x80045010, 0x400C5011, 0x400C5012, 0x20005016, 0x40045017, 0xC0085002,
        // The sound timer node: enumeration, selection, parameters, start and stop.
        0x40045400, 0xc0145401, 0x80045402, 0xc0e05403, 0x803c5404, 0xc0405405, 0x80345410, 0x40e05411,
        0x80505412, 0x40585414, 0x200054a0, 0x200054a1, 0x200054a2, 0x200054a3, 0x20005420, 0x20005423,
        // The sequencer node: clients, ports, subscriptions, queues, pools and queries.
        0x40045300, 0x40045301, 0xc0305302, 0xc0105303, 0xc0bc5310, 0x80bc5311, 0xc0a45320, 0x80a45321,
        0xc0a45322, 0x80a45323, 0x80505330, 0x80505331, 0xc08c5332, 0x808c5333, 0xc08c5334, 0xc08c5335,
        0xc08c5336, 0xc05c5340, 0xc02c5341, 0x802c5342, 0xc0605345, 0x80605346, 0xc04c5349, 0x804c534a,
        0xc058534b, 0x8058534c, 0xc0505350, 0xc0bc5351, 0xc0a45352, 0x8040534e, 0xc058534f,
        // The sound control node: card, element list, information, reads and writes, locks,
        // events, user-defined elements, TLV data, power and the PCM requests answered there.
        0x40045500, 0x41785501, 0xC0485510, 0xC1105511, 0xC2C85512, 0xC2C85513, 0x80405514, 0x80405515,
        0xC0045516, 0xC1105517, 0xC1105518, 0xC0405519, 0xC008551A, 0xC008551B, 0xC008551C, 0xC00455D0,
        0x400455D1, 0x40045530, 0xC1205531, 0x80045532,
        // The PCM nodes: information, parameters in both record forms, status and pointers, the
        // state actions, rewind and forward, transfers, linking.
        0x40044100, 0x41204101, 0x80044102, 0x80044103, 0xC25C4110, 0xC25C4111, 0xC0FC4110, 0xC0FC4111,
        0x20004112, 0xC0684113, 0x406C4120, 0x40044121, 0x20004122, 0xC0844123, 0x40104132, 0x20004140,
        0x20004141, 0x20004142, 0x20004143, 0x20004144, 0x80044145, 0x80044146, 0x20004147, 0x20004148,
        0x80044149, 0x800C4150, 0x400C4151, 0x800C4152, 0x400C4153, 0x80044160, 0x20004161};
    switch (w.r.below(6)) {
    case 0:
        return any_word();
    case 1:
        return w.r.next() & 0xffff;
    default:
        return w.r.pick(cmds);
    }
}

// A wireless-extension request record naming an interface, its argument
// words left as they were: hostile pointers, lengths and flags.
void name_interface(u32 rec)
{
    if (!in_data(rec, 32))
        return;
    constexpr const char* names[] = {"lo", "eth0", "wlan0", "eth1", "wlan0-far-too-long"};
    const char* n = w.r.pick(names);
    char* p = (char*)(unsigned long)rec;
    memset(p, 0, 16);
    memcpy(p, n, strlen(n) < 16 ? strlen(n) : 16);
}

// A binary sysctl record whose name is 0 to 12 integers long: mostly known
// directory numbers (some a device's interface index), sometimes anything,
// with an old-value buffer inside the data region or hostile.
void shape_sysctl_args(u32 rec)
{
    if (!in_data(rec, 40 + 48 + 64 + 4))
        return;
    u32* a = (u32*)(unsigned long)rec;
    int* name = (int*)(a + 10);
    char* old = (char*)(name + 12);
    u32* oldlen = (u32*)(old + 64);
    int n = (int)w.r.below(13);
    constexpr int known[] = {1, 2, 3, 5, 7, 8, 1, 4, 23, 16, 17, 0, -2, -3, 1, 2};
    for (int i = 0; i < 12; i++)
        name[i] = w.r.one_in(4) ? (int)any_word() : w.r.pick(known);
    *oldlen = w.r.one_in(4) ? any_word() : w.r.below(65);
    a[0] = w.r.one_in(8) ? hostile_pointer() : word((const char*)name);
    a[1] = w.r.one_in(8) ? any_word() : (u32)n;
    a[2] = w.r.one_in(3) ? 0 : w.r.one_in(6) ? hostile_pointer() : word(old);
    a[3] = w.r.one_in(6) ? 0 : w.r.one_in(6) ? hostile_pointer() : word((const char*)oldlen);
    // Reads only: root writing random values into the tunables it names
    // (free-memory reserves, dirty limits, cache dropping) would starve the
    // campaign itself; the writes are user-sysctl's.
    a[4] = 0;
    a[5] = 0;
}

// A control-device record of the automounter: mostly the right version,
// sizes from too short to far too long, a path with or without its end.
void shape_autofs_record(u32 rec)
{
    if (!in_data(rec, 24 + 64))
        return;
    u32* r = (u32*)(unsigned long)rec;
    r[0] = w.r.one_in(6) ? w.r.below(3) : 1;
    r[1] = w.r.one_in(6) ? 1 : 0;
    constexpr u32 sizes[] = {0, 8, 23, 24, 25, 30, 88, 4096, 0x7fffffff, 0xffffffff};
    r[2] = w.r.pick(sizes);
    r[3] = w.r.one_in(3) ? (u32)-1 : w.r.below(12);
    r[4] = w.r.one_in(3) ? any_word() : w.r.below(8);
    r[5] = any_word();
    char* path = (char*)(r + 6);
    constexpr const char* paths[] = {"/", "/tmp", "/proc", "nope", "/dev/autofs"};
    const char* p = w.r.pick(paths);
    memcpy(path, p, strlen(p) + (w.r.one_in(4) ? 0 : 1));
}

// Selection requests with coordinates anywhere, and colour maps whose
// lengths and arrays run past what exists.
void shape_console_request(u32 cmd, u32 rec)
{
    if (cmd == 0x5483 && in_data(rec, 12)) {
        auto* p = (unsigned char*)(unsigned long)rec;
        constexpr unsigned char subcodes[] = {2, 2, 2, 3, 5, 6, 7};
        p[0] = w.r.pick(subcodes);
        // The request's five words follow the subcode byte unaligned.
        unsigned short req[5];
        for (int i = 0; i < 4; i++)
            req[i] = w.r.one_in(3) ? (unsigned short)w.r.next() : (unsigned short)w.r.below(90);
        req[4] = (unsigned short)(w.r.one_in(4) ? w.r.next() : w.r.below(20));
        memcpy(p + 1, req, sizeof(req));
    } else if ((cmd == 0x4604 || cmd == 0x4605) && in_data(rec, 24)) {
        auto* m = (u32*)(unsigned long)rec;
        constexpr u32 lens[] = {0, 1, 16, 256, 257, 0x10000, 0x3fffffff, 0x40000000, 0xffffffff};
        m[0] = w.r.one_in(3) ? any_word() : w.r.below(300);
        m[1] = w.r.one_in(4) ? any_word() : w.r.pick(lens);
        for (int i = 2; i < 6; i++)
            m[i] = w.r.one_in(4) ? hostile_pointer() : (i == 5 && w.r.one_in(2) ? 0 : word(w.data.base + w.r.below(w.data.size / 2)));
    }
}

u32 flags_word()
{
    switch (w.r.below(5)) {
    case 0:
        return 0;
    case 1:
        return any_word();
    default: {
        u32 f = 0;
        for (u32 n = 1 + w.r.below(3); n; n--)
            f |= 1u << w.r.below(32);
        return f;
    }
    }
}

u32 socket_fd()
{
    return w.nsocks && !w.r.one_in(6) ? w.socks[w.r.below(w.nsocks)].fd : descriptor();
}

// Socket levels and the record types the kernel parses.
constexpr int SOL_SOCKET = 0xffff, SOL_IP = 0, SCM_RIGHTS = 1, SCM_CREDENTIALS = 2, IP_RETOPTS = 7, IP_PKTINFO = 8;

// The data of a control record of the given kind; its length.
u32 record_data(int level, int type, char* data, u32 room)
{
    u32* words = (u32*)data;
    u32 n = 0;
    if (level == SOL_SOCKET && type == SCM_RIGHTS) {
        n = 4 * w.r.below(5);
        for (u32 i = 0; i < n / 4 && 4 * i + 4 <= room; i++)
            words[i] = w.r.one_in(3) ? socket_fd() : descriptor();
    } else if (level == SOL_SOCKET && type == SCM_CREDENTIALS) {
        n = 12;
        words[0] = w.r.one_in(4) ? any_word() : getpid();
        words[1] = w.r.one_in(4) ? any_word() : sys(nr_getuid);
        words[2] = w.r.one_in(4) ? any_word() : sys(nr_getgid);
    } else if (level == SOL_IP && type == IP_PKTINFO) {
        n = 12;
        constexpr u32 addrs[] = {0, 0x0100007f, 0x0f02000a, 0xffffffff, 0x010000e0};
        words[0] = w.r.one_in(4) ? any_word() : w.r.below(4);
        words[1] = w.r.one_in(4) ? any_word() : w.r.pick(addrs);
        words[2] = w.r.pick(addrs);
    } else if (level == SOL_IP && type == IP_RETOPTS) {
        // Option lists: no-ops, ends, route records, time stamps and
        // source routes with lengths and pointers right or wrong.
        n = w.r.below(45);
        constexpr unsigned char kinds[] = {0, 1, 7, 68, 131, 137, 148, 130};
        for (u32 i = 0; i < n && i < room; i++)
            data[i] = w.r.one_in(3) ? (char)w.r.pick(kinds) : (char)(w.r.one_in(2) ? w.r.below(44) : w.r.next());
    } else {
        n = w.r.below(32);
        for (u32 i = 0; i < n && i < room; i++)
            data[i] = (char)w.r.next();
    }
    return n < room ? n : room;
}

// A chain of one to five control records in buf: sound ones, and ones
// whose lengths are short, run past the buffer, step back to an earlier
// record or wrap to nothing when padded.  The records lie one after the
// other whatever their lengths say; the buffer's length is mostly theirs.
u32 control_chain(char* buf, u32 room)
{
    constexpr int levels[] = {SOL_SOCKET, SOL_SOCKET, SOL_IP, SOL_IP, 41 /* IPv6 */, 263 /* packet */};
    constexpr int types[] = {SCM_RIGHTS, SCM_CREDENTIALS, IP_RETOPTS, IP_PKTINFO, 3, 29};
    u32 at = 0, prev = 0;
    for (u32 n = 1 + w.r.below(5); n && at + 12 <= room; n--) {
        u32* hdr = (u32*)(buf + at);
        int level = w.r.one_in(8) ? (int)any_word() : w.r.pick(levels);
        int type = w.r.one_in(8) ? (int)any_word() : w.r.pick(types);
        u32 sound = 12 + record_data(level, type, buf + at + 12, room - at - 12);
        u32 len = sound;
        switch (w.r.below(16)) {
        case 0:
            len = w.r.pick(interesting);
            break;
        case 1:
            len = w.r.below(12);
            break;
        case 2:
            len = sound + 1 + w.r.below(3);
            break;
        case 3:
            len = room - at + 1 + w.r.below(8);  // past the end
            break;
        case 4:
            len = 0u - at;  // back to the first record
            break;
        case 5:
            len = 0u - (at - prev);  // back to the previous one, or staying put
            break;
        case 6:
            len = 0xfffffffd + w.r.below(3);  // padded, nothing
            break;
        case 7:
            len = 0u - 4 * w.r.below(64);
            break;
        default:
            break;
        }
        hdr[0] = len;
        hdr[1] = level;
        hdr[2] = type;
        prev = at;
        at += (sound + 3) & ~3u;
    }
    switch (w.r.below(8)) {
    case 0:
        return w.r.one_in(2) ? any_word() : room;
    case 1:
        return at + w.r.below(16) - 8;
    default:
        return at;
    }
}

// An address of a family, or bytes that are none.
u32 socket_address(char* name, u32* len, int family)
{
    auto* h = (unsigned short*)name;
    u32* words = (u32*)name;
    memset(name, 0, 128);
    switch (family) {
    case AF_INET:  // loopback, or anywhere
        h[0] = 2;
        h[1] = w.r.one_in(3) ? (unsigned short)w.r.next() : 0x0900;
        words[1] = w.r.one_in(3) ? any_word() : 0x0100007f;
        *len = 16;
        break;
    case AF_NETLINK:  // the kernel or a group
        h[0] = 16;
        words[1] = w.r.one_in(3) ? any_word() : 0;
        *len = 12;
        break;
    case AF_PACKET:  // an interface and a link address
        h[0] = 17;
        h[1] = 0x0008;
        words[1] = w.r.below(4);
        name[11] = 6;
        *len = 20;
        break;
    case AF_UNIX: {  // a name, abstract or not
        const char* path = w.r.one_in(2) ? "\0fuzz-sock" : "/tmp/fuzz-sock";
        u32 n = path[0] ? 15 : 10;
        h[0] = 1;
        memcpy(name + 2, path, n);
        *len = 2 + n;
        break;
    }
    default:
        for (u32 i = 0; i < 128; i++)
            name[i] = (char)w.r.next();
        *len = w.r.below(130);
        break;
    }
    if (w.r.one_in(6))
        *len = any_word();
    return w.r.one_in(10) ? hostile_pointer() : word(name);
}

// Four message headers in a row (the records of sendmmsg and recvmmsg:
// a header and a count each), sharing vectors and an address; the first
// carries a chain of control records, the others copies of it at other
// lengths.  Receive calls write their records over the chain.
u32 message_headers()
{
    if (w.r.one_in(10))
        return hostile_pointer();
    char* area = w.data.base + 12 * PAGE;
    u32* hdrs = (u32*)area;
    u32* iov = (u32*)(area + 128);
    char* name = area + 256;
    char* control = area + 512;
    u32 niov = w.r.below(5);
    for (u32 i = 0; i < 4; i++) {
        iov[2 * i] = w.r.one_in(8) ? hostile_pointer() : word(w.data.base + PAGE * w.r.below(8));
        iov[2 * i + 1] = w.r.one_in(8) ? length() : w.r.below(300);
    }
    u32 namelen = 0;
    constexpr int families[] = {AF_UNIX, AF_INET, AF_NETLINK, AF_PACKET, 0, 0};
    u32 name_at = w.r.one_in(4) ? 0 : socket_address(name, &namelen, w.r.pick(families));
    u32 room = 64 + w.r.below(3) * 96;
    u32 controllen = control_chain(control, room);
    for (u32 i = 0; i < 4; i++) {
        u32* m = hdrs + 8 * i;
        m[0] = name_at;
        m[1] = namelen;
        m[2] = w.r.one_in(8) ? hostile_pointer() : word((char*)iov);
        m[3] = w.r.one_in(8) ? any_word() : niov;
        m[4] = w.r.one_in(8) ? hostile_pointer() : word(control);
        m[5] = i == 0 ? controllen : w.r.one_in(2) ? w.r.below(room + 1) : controllen;
        m[6] = w.r.one_in(4) ? flags_word() : 0;
        m[7] = 0;
    }
    return word(area);
}

// Most messages to a socket of the pool carry an address of its family
// (or none) and flags that neither block nor ask for out-of-band data,
// so that they reach the parsing of their control records.
void shape_message(const call& c, u32* a)
{
    char* area = w.data.base + 12 * PAGE;
    if (a[1] != word(area))
        return;
    int family = 0;
    for (unsigned i = 0; i < w.nsocks; i++)
        if ((u32)w.socks[i].fd == a[0])
            family = w.socks[i].family;
    u32 namelen = 0;
    u32 name = w.r.one_in(3) ? 0 : socket_address(area + 256, &namelen, family);
    for (u32 i = 0; i < 4; i++) {
        u32* m = (u32*)area + 8 * i;
        m[0] = name;
        m[1] = namelen;
    }
    constexpr u32 MSG_DONTWAIT = 0x40, MSG_NOSIGNAL = 0x4000, MSG_CMSG_CLOEXEC = 0x40000000;
    u32& flags = a[c.a[2] == arg::flags ? 2 : 3];
    flags = MSG_DONTWAIT | MSG_NOSIGNAL | (w.r.one_in(4) ? MSG_CMSG_CLOEXEC : 0);
}

u32 generate(arg k)
{
    switch (k) {
    case arg::none:
    case arg::zero:
        return 0;
    case arg::any:
        return any_word();
    case arg::fd:
        return descriptor();
    case arg::path:
        return path();
    case arg::buf:
        return buffer();
    case arg::len:
        return length();
    case arg::oflags: {
        constexpr u32 common[] = {0, 1, 2, 0x100, 0x102, 0x302, 0x502, 0x8, 0x80, 0x800, 0x10000, 0x20000,
                                  0x4000, 0x10, 0x1000, 0x80000};
        return w.r.one_in(3) ? flags_word() : w.r.pick(common) | w.r.pick(common);
    }
    case arg::mode:
        return w.r.one_in(4) ? any_word() : (w.r.one_in(3) ? 0170000 & (w.r.below(16) << 12) : 0) | w.r.below(07777);
    case arg::pid:
        return pid_arg();
    case arg::sig:
        return w.r.one_in(6) ? any_word() : w.r.below(66);
    case arg::addr:
        switch (w.r.below(8)) {
        case 0:
            return 0;
        case 1:
            return hostile_pointer() & ~(PAGE - 1);
        case 2:
            return w.nmaps ? w.maps[w.r.below(w.nmaps)] : 0;
        case 3:
            return word(w.data.base + PAGE * w.r.below(w.data.size / PAGE + 1));
        case 4:
            return word(w.shared.base);
        case 5:
            return 0x10000000 + PAGE * w.r.below(0x10000);
        default:
            return any_word();
        }
    case arg::id: {
        constexpr u32 ids[] = {0, 1, 65534, 65535, 0xffffffff, 0xfffe, 1000, 0x10000};
        return w.r.one_in(4) ? any_word() : w.r.pick(ids);
    }
    case arg::ioctl:
        return ioctl_command();
    case arg::iov:
        return iov_array();
    case arg::count:
        return w.r.one_in(5) ? any_word() : w.r.below(12);
    case arg::how:
        return w.r.one_in(5) ? any_word() : w.r.below(w.r.one_in(3) ? 64 : 6);
    case arg::flags:
        return flags_word();
    case arg::off:
        return w.r.one_in(3) ? any_word() : w.r.below(w.r.one_in(2) ? 100 : 70000);
    case arg::time:
        return time_record();
    case arg::argv:
        return string_vector();
    case arg::fstype:
        return fstype();
    case arg::sock:
        return socket_fd();
    case arg::msg:
        return message_headers();
    case arg::dev: {
        constexpr u32 majors[] = {0, 1, 4, 5, 7, 8, 10, 31, 90, 254};
        u32 major = w.r.one_in(3) ? w.r.below(4096) : w.r.pick(majors);
        u32 minor = w.r.one_in(3) ? w.r.below(1 << 20) : w.r.below(70);
        return w.r.one_in(8) ? any_word() : (major << 20) | minor;
    }
    }
    return 0;
}

bool pathlike_root(u32 a)
{
    const char* p = (const char*)(unsigned long)a;
    if (p < w.paths.base || p >= w.paths.base + w.paths.size)
        return false;
    for (const char* q = p; *q && q < w.paths.base + w.paths.size; q++)
        if (*q != '/' && *q != '.')
            return q[0] == '.' && q[1] == '.';
    return true;
}

// Keeps the campaign itself able to run and report: a worker may do
// anything to itself and its peers, but not end the machine or write over
// kernel memory through the memory devices.
void keep_harness_alive(const call& c, u32* a)
{
    switch (c.nr) {
    case 4088:  // reboot: only the Ctrl-Alt-Del switches pass the magic check
        if (a[0] == 0xfee1dead && a[2] != 0 && a[2] != 0x89abcdef)
            a[2] = 0;
        break;
    case 4014:  // mknod: no memory, port or kmem devices, and not the campaign's report port
    case 4290: {
        u32& dev = c.nr == 4014 ? a[2] : a[3];
        // The call's encoding: minor bits 0-7, the major in bits 8-19, minor bits 8-19 in bits 20-31.
        u32 major = (dev >> 8) & 0xfff, minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);
        bool harmless = minor == 3 || minor == 5 || minor == 7 || minor == 8 || minor == 9 || minor == 11;
        if ((major == 1 && !harmless) || (major == 4 && minor == 66 && w.s->log == channel::uart2))
            dev = (1 << 8) | 3;
        break;
    }
    case 4026:  // ptrace: an attached campaign stops until its tracer resumes it, and no worker will
    case 4097:  // setpriority, sched_*, prlimit64 aimed at the campaign
        if (a[1] == 1)
            a[1] = 0;
        break;
    case 4158:
    case 4160:
    case 4239:
    case 4338:
        if (a[0] == 1)
            a[0] = 0;
        break;
    case 4120:  // clone sharing memory must not run on our stack beside us
        if (a[0] & CLONE_VM) {
            a[0] |= CLONE_VFORK;
            a[1] = 0;
        }
        break;
    case 4054:  // ioctl: the modem-control loop-back would silence the console and its reports
        if (a[1] == 0x741a || a[1] == 0x741b) {
            if (in_data(a[2], 4))
                ((char*)(unsigned long)a[2])[1] &= 0x7f;
            else
                a[2] = 0;
        }
        break;
    case 4198:  // rt_sigqueueinfo, rt_tgsigqueueinfo: the signal's code
    case 4332:
    {
        u32 info = a[c.nr == 4198 ? 2 : 3];
        if (w.s->avoid & avoid_sigqueue) {
            if (in_data(info, 8))
                memset((char*)(unsigned long)info + 4, 0xff, 4);  // SI_QUEUE
            else
                a[c.nr == 4198 ? 2 : 3] = 0;
        } else if (!in_data(info, 8)) {
            a[c.nr == 4198 ? 2 : 3] = 0;
        } else if (((int*)(unsigned long)info)[1] == -6) {
            // SI_TKILL to another process is refused with a one-time
            // warning by design: it would read as a kernel report.
            ((int*)(unsigned long)info)[1] = -1;
        }
        break;
    }
    case 4223:  // readahead, fadvise64_64, fallocate: no more than 1 MB of page cache at once
        if (w.s->avoid & avoid_bigcache) {
            a[3] = 0;
            a[4] &= 0xfffff;
        }
        break;
    case 4254:
    case 4320:
        if (w.s->avoid & avoid_bigcache) {
            a[5] = 0;
            a[4] &= 0xfffff;
        }
        break;
    case 4207:  // sendfile, sendfile64, splice: from /dev/zero they fill a file at memory speed
    case 4237:
        if (w.s->avoid & avoid_bigcache)
            a[3] &= 0xfffff;
        break;
    case 4304:
        if (w.s->avoid & avoid_bigcache)
            a[4] &= 0xfffff;
        break;
    case 4022:
    case 4052:
        if ((w.s->avoid & avoid_umountroot) && pathlike_root(a[0]))
            a[0] = word("/tmp/none");
        break;
    case 4000:  // the indirect call: its number picks from our table
        a[0] = w.r.one_in(8) ? any_word() : calls[w.r.below(ncalls)].nr;
        if (a[0] == 4088 || a[0] == 4014 || a[0] == 4290 || a[0] == 4120 || a[0] == 4002 || a[0] == 4022 ||
            a[0] == 4052 || a[0] == 4000)
            a[0] = 4020;
        // Its arguments are not the capped call's own.
        if ((w.s->avoid & avoid_bigcache) && (a[0] == 4223 || a[0] == 4254 || a[0] == 4320 || a[0] == 4207 ||
                                              a[0] == 4237 || a[0] == 4304))
            a[0] = 4020;
        break;
    }
}

void remember_fd(long fd)
{
    if (fd < 0)
        return;
    if (w.nfds < sizeof(w.fds) / sizeof(w.fds[0]))
        w.fds[w.nfds++] = fd;
    else
        w.fds[w.r.below(w.nfds)] = fd;
}

void remember_socket(long fd, int family)
{
    if (fd >= 0 && w.nsocks < sizeof(w.socks) / sizeof(w.socks[0]))
        w.socks[w.nsocks++] = {(int)fd, family};
}

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...)
{
    char buf[200];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    write(w.log_fd, buf, n < (int)sizeof(buf) ? n : sizeof(buf) - 1);
}

void set_up(unsigned slot)
{
    // Dropping privileges first, so that even the set-up runs as the
    // worker's user.
    bool root = w.s->who == users::root || (w.s->who == users::mixed && slot % 2 == 0);
    if (!root) {
        sys(nr_setgroups, 0, 0);
        sys(nr_setresgid, 65534, 65534, 65534);
        sys(nr_setresuid, 65534, 65534, 65534);
    }
    char dir[32];
    snprintf(dir, sizeof(dir), "/tmp/w%u", slot);
    if (sys(nr_chdir, word(dir)) < 0)
        sys(nr_chdir, word("/"));
    sys(nr_mkdir, word("d0"), 0777);
    sys(nr_mkdir, word("d0/d1"), 0777);
    sys(nr_symlink, word("f0"), word("l0"));
    sys(nr_symlink, word("l1"), word("l1"));
    sys(nr_symlink, word("/proc/self/cwd/d0"), word("l2"));

    const char* files[] = {"f0", "f1", "f2", "d0/f3"};
    for (const char* f : files)
        remember_fd(sys(nr_open, word(f), O_RDWR | O_CREAT, 0666));
    const char* devs[] = {"/dev/null", "/dev/zero", "/dev/full", "/dev/urandom", "/dev/kmsg", "/dev/console",
                          "/dev/tty", "/dev/ttyS1", "/dev/tty1", "/dev/fb0", "/dev/hwrng", "/dev/i2c-0",
                          "/dev/video0", "/dev/hidraw0", "/dev/mixer", "/dev/dsp", "/dev/snd/timer", "/dev/snd/seq",
                          "/proc/asound/card0/oss_mixer", "/dev/snd/controlC0", "/dev/snd/pcmC0D0p", "/dev/snd/pcmC0D0c",
                          "/proc/self/status", "/proc/meminfo", "/proc/mounts", "/proc/1/stat", "/proc/kcore",
                          "/proc/kpageflags", "/proc/kpagecount", "/dev/autofs", "/relay/chan0", "/relay/chan1"};
    if (w.s->shuffle) {
        for (unsigned i = sizeof(devs) / sizeof(devs[0]) - 1; i > 0; i--) {
            unsigned j = w.r.below(i + 1);
            const char* t = devs[i];
            devs[i] = devs[j];
            devs[j] = t;
        }
    }
    for (const char* d : devs)
        remember_fd(sys(nr_open, word(d), O_RDWR | O_NOCTTY | O_NONBLOCK, 0));
    for (const char* d : devs)
        if (w.r.one_in(3))
            remember_fd(sys(nr_open, word(d), O_RDONLY, 0));
    remember_fd(sys(nr_open, word("."), O_RDONLY | O_DIRECTORY, 0));
    remember_fd(sys(nr_open, word("/"), O_RDONLY | O_DIRECTORY, 0));

    // Sockets of the families that parse control records, without
    // blocking: UDP, raw and datagram ICMP, routing netlink, packet (raw
    // and packet ones for root only) and Unix pairs of both types.
    constexpr int NONBLOCK = 0x80, DGRAM = 1, STREAM = 2, RAW = 3;
    const int kinds[][3] = {{AF_INET, DGRAM, 0}, {AF_INET, RAW, 1}, {AF_INET, DGRAM, 1},
                            {AF_NETLINK, RAW, 0}, {AF_PACKET, DGRAM, 0x0008}};
    for (const auto& k : kinds)
        remember_socket(sys(nr_socket, k[0], k[1] | NONBLOCK, k[2]), k[0]);
    const int pair_types[] = {DGRAM, STREAM};
    for (int type : pair_types) {
        int sv[2];
        if (sys(nr_socketpair, AF_UNIX, type | NONBLOCK, 0, word((char*)sv)) == 0) {
            remember_socket(sv[0], AF_UNIX);
            remember_socket(sv[1], AF_UNIX);
        }
    }

    constexpr int RW = PROT_READ | PROT_WRITE;
    int filefd = sys(nr_open, word("f0"), O_RDWR | O_CREAT, 0666);
    sys(nr_ftruncate, filefd, 4 * PAGE);
    w.data = {map_region(16, RW, MAP_PRIVATE | MAP_ANONYMOUS, -1), 16 * PAGE};
    w.shared = {map_region(4, RW, MAP_SHARED | MAP_ANONYMOUS, -1), 4 * PAGE};
    if (!(w.s->avoid & avoid_sharedmap))
        w.file = {map_region(4, RW, MAP_SHARED, filefd), 4 * PAGE};
    w.rdonly = {map_region(1, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1), PAGE};
    // Two name slots and the file-system type below 9 KB; names without a
    // terminator run up to the hole at the end, 5000 bytes at most, so
    // that they never run into another argument's name.
    w.paths = {map_region(4, RW, MAP_PRIVATE | MAP_ANONYMOUS, -1), 4 * PAGE};
    sys(nr_close, filefd);
    if (!w.data.base || !w.shared.base || !w.paths.base || !w.rdonly.base)
        exit_(100);
    if (!w.file.base)
        w.file = w.shared;
    if (w.s->bt)
        bt_open_sockets(w.r, w.bt);
}

// One line per call: the arguments, and the path names in full up to 60
// bytes (with their length), so that a call can be made again by hand.
void trace(const call& c, const u32* a)
{
    char names[200] = "";
    size_t len = 0;
    for (int i = 0; i < 6; i++) {
        const char* p = (const char*)(unsigned long)a[i];
        if (c.a[i] != arg::path || p < w.paths.base || p >= w.paths.base + w.paths.size)
            continue;
        u32 n = 0;
        while (p + n < w.paths.base + w.paths.size && p[n])
            n++;
        len += snprintf(names + len, sizeof(names) - len, " [%d]=\"", i);
        for (u32 k = 0; k < n && k < 60 && len + 8 < sizeof(names); k++) {
            unsigned char ch = p[k];
            len += ch >= 32 && ch < 127 && ch != '"' ? snprintf(names + len, sizeof(names) - len, "%c", ch)
                                                    : snprintf(names + len, sizeof(names) - len, "\\x%02x", ch);
        }
        len += snprintf(names + len, sizeof(names) - len, "\"%s(%u)", n > 60 ? "..." : "", n);
        if (len >= sizeof(names))
            len = sizeof(names) - 1;
    }
    say("fuzz: w%u #%u %s(%x, %x, %x, %x, %x, %x)%s\n", (unsigned)getpid(), w.state->calls, c.name, a[0], a[1], a[2],
        a[3], a[4], a[5], names);
}

// In trace mode a worker that faults says where before it dies (the
// handler is reset first, so the fault repeats and kills it as before).
void on_fault(int sig, void* info, void* context)
{
    const u32* si = static_cast<const u32*>(info);
    const char* uc = static_cast<const char*>(context);
    u32 pc;
    memcpy(&pc, uc + 32, 4);  // ucontext: the machine context at 24, its pc at +8
    say("fuzz: w%u dies of signal %d, code %d, address %x, pc %x, after call #%u\n", (unsigned)getpid(), sig,
        (int)si[1], si[3], pc, w.state->calls);
}

void report_faults()
{
    k_sigaction sa;
    sa.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_NODEFER;
    sa.sa_handler = (void*)on_fault;
    sigemptyset(&sa.sa_mask);
    const int fatal[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};
    for (int sig : fatal)
        sigaction(sig, &sa, nullptr);
}

const call& choose()
{
    static u32 total;
    if (!total)
        for (unsigned i = 0; i < ncalls; i++)
            if (allowed(*w.s, i))
                total += calls[i].weight;
    u32 x = w.r.below(total);
    for (unsigned i = 0; i < ncalls; i++) {
        if (!allowed(*w.s, i))
            continue;
        if (x < calls[i].weight)
            return calls[i];
        x -= calls[i].weight;
    }
    return calls[0];
}

slot_state scratch_state;

}  // namespace

void worker(const settings& s, unsigned slot, u32 life, slot_state* state, int log_fd)
{
    w.s = &s;
    w.state = state;
    w.log_fd = log_fd;
    w.r.seed(s.seed, slot + 1, life);
    set_up(slot);
    if (s.trace)
        report_faults();

    u32 left = s.life;
    while (left--) {
        const call& c = choose();
        u32 a[6];
        for (int i = 0; i < 6; i++)
            a[i] = generate(c.a[i]);
        for (int i = 0; i < 6; i++)
            if (c.a[i] == arg::buf && w.r.one_in(3))
                scribble(a[i], 512);
        if (c.nr == 4054 && (a[1] & 0xff00) == 0x8b00 && w.r.one_in(2))
            name_interface(a[2]);
        if (c.nr == 4153 && w.r.one_in(2))
            shape_sysctl_args(a[0]);
        if (c.nr == 4054 && (a[1] & 0xffffff00) == 0xc0189300 && w.r.one_in(2))
            shape_autofs_record(a[2]);
        if (c.nr == 4054 && w.r.one_in(2) && !bt_call(c))
            shape_console_request(a[1], a[2]);
        if (c.a[1] == arg::msg && !w.r.one_in(4))
            shape_message(c, a);
        if (bt_call(c))
            bt_shape(w.r, w.bt, c, a, (unsigned char*)w.data.base + 12 * PAGE);
        keep_harness_alive(c, a);

        w.state->nr = c.nr;
        for (int i = 0; i < 6; i++)
            w.state->args[i] = a[i];
        if (s.trace)
            trace(c, a);
        long ret = sys(c.nr, a[0], a[1], a[2], a[3], a[4], a[5]);
        w.state->nr = 0;
        w.state->calls = w.state->calls + 1;
        if (bt_call(c))
            bt_remember(w.r, w.bt, c, a, ret);

        switch (c.nr) {
        case 4002:  // fork
        case 4120:  // clone
            if (ret == 0) {
                // A child sharing our memory must leave at once; any other
                // makes a few calls of its own, which count for nobody.
                if (c.nr == 4120 && (a[0] & CLONE_VM))
                    sys(nr_exit, 0);
                if (w.sub)
                    sys(nr_exit, 0);
                w.sub = true;
                w.state = &scratch_state;
                w.r.s[0] ^= 0x5bd1e995;
                left = 10 + w.r.below(40);
            } else if (ret > 0) {
                w.kids[w.nkids++ % 8] = ret;
            }
            break;
        case 4005:
        case 4008:
        case 4041:
        case 4063:
        case 4288:
        case 4327:
            remember_fd(ret);
            break;
        case 4090:
        case 4210:
            if (!mmap_failed((void*)ret) && w.nmaps < 8) {
                w.maps[w.nmaps] = ret;
                w.maplens[w.nmaps++] = a[1];
            }
            break;
        }
    }
    sys(w.sub ? nr_exit : nr::exit_group, 0);
    for (;;)
        ;
}

}  // namespace fuzz
