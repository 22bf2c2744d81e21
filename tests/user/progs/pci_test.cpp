// The PCI bus seen from user space, with the emulator's test functions on
// the external bus (slot 13, and a two-function device in slot 4) and the
// kernel test driver "pci-ktest" bound to the 7e57 functions: the device
// directories and their files, the configuration space file, the address
// and port trees, the bus's alignment file, ids added to a driver at run
// time, and a function removed and found again by a rescan.  Run as /init;
// each case runs in a child, and the exit status is the number of the
// first failed case (0: all passed).
#include "../rt/utest.h"

namespace {

using namespace utest;

constexpr long NR_MKDIR = 4039, NR_LSEEK = 4019, NR_READLINK = 4085, NR_IOCTL = 4054, NR_SETUID = 4023;
constexpr int ENOENT = 2, EINVAL = 22;

int mkdir(const char* path, int mode) { return sys(NR_MKDIR, (long)path, mode); }
int mount(const char* src, const char* dir, const char* type)
{
    return sys(nr::mount, (long)src, (long)dir, (long)type, 0, 0);
}
int lseek(int fd, long off, int whence) { return sys(NR_LSEEK, fd, off, whence); }
int readlink(const char* path, char* buf, int size)
{
    int n = sys(NR_READLINK, (long)path, (long)buf, size - 1);
    if (n >= 0)
        buf[n] = 0;
    return n;
}

bool contains(const char* hay, const char* needle)
{
    size_t n = strlen(needle);
    for (; *hay; hay++)
        if (memcmp(hay, needle, n) == 0)
            return true;
    return false;
}

// contains(), showing the text around where it was looked for when the
// needle is missing.
bool shows(const char* hay, const char* needle)
{
    if (contains(hay, needle))
        return true;
    printf("    no \"%s\" in:\n", needle);
    for (const char* p = hay; *p; p += 200) {
        char part[201];
        size_t n = strlen(p) < 200 ? strlen(p) : 200;
        memcpy(part, p, n);
        part[n] = 0;
        printf("%s", part);
    }
    return false;
}

// The next "0x..." number of a resource file line, moving past it.
unsigned long long hex(const char*& p)
{
    while (*p == ' ' || *p == '\n')
        p++;
    if (p[0] == '0' && p[1] == 'x')
        p += 2;
    unsigned long long v = 0;
    for (;; p++) {
        int d = *p >= '0' && *p <= '9' ? *p - '0' : *p >= 'a' && *p <= 'f' ? *p - 'a' + 10 : -1;
        if (d < 0)
            return v;
        v = v * 16 + d;
    }
}

bool ends_with(const char* s, const char* tail)
{
    size_t a = strlen(s), b = strlen(tail);
    return a >= b && strcmp(s + a - b, tail) == 0;
}

int put(const char* path, const char* text)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return fd;
    int n = write(fd, text, strlen(text));
    close(fd);
    return n;
}

bool is(const char* path, const char* expect)
{
    char buf[256];
    return slurp(path, buf, sizeof buf) >= 0 && strcmp(buf, expect) == 0;
}

bool exists(const char* path)
{
    stat64 st;
    return stat(path, &st) == 0;
}

// Waits (yielding) until the path exists or not, as asked; false when it
// does not come to that.
bool await(const char* path, bool present)
{
    for (int k = 0; k < 20000; k++) {
        if (exists(path) == present)
            return true;
        sched_yield();
    }
    return false;
}

#define DEV "/sys/bus/pci/devices/0000:00:0d.0"
#define FN2 "/sys/bus/pci/devices/0000:00:04.2"

int test_device_files()
{
    stat64 st;
    CHECK(stat(DEV, &st) == 0 && (st.st_mode & S_IFMT) == S_IFDIR);
    struct {
        const char* file;
        const char* text;
    } const files[] = {
        {DEV "/vendor", "0x1e9b\n"},
        {DEV "/device", "0x7e57\n"},
        {DEV "/subsystem_vendor", "0x1e9b\n"},
        {DEV "/class", "0x0b4000\n"},
        {DEV "/irq", "33\n"},
        {DEV "/enable", "1\n"},
        {DEV "/modalias", "pci:v00001E9Bd00007E57sv00001E9Bsd00000001bc0Bsc40i00\n"},
        {FN2 "/device", "0x7e58\n"},
        {FN2 "/irq", "33\n"},
        {FN2 "/enable", "0\n"},
    };
    for (const auto& f : files)
        if (!is(f.file, f.text)) {
            char buf[256];
            slurp(f.file, buf, sizeof buf);
            printf("    %s: %s", f.file, buf);
            CHECK(false);
        }

    // BAR 0 (4 KB of memory), BAR 1 (256 ports), then the 64-bit
    // prefetchable BAR 2 over two lines, and the ROM on the seventh.
    char buf[512];
    CHECK(slurp(DEV "/resource", buf, sizeof buf) > 0);
    CHECK(shows(buf, "0x00000000d004a000 0x00000000d004afff 0x0000000000040200\n"));
    CHECK(shows(buf, "\n0x0000000000000c00 0x0000000000000cff 0x0000000000040101\n"));

    // The driver's link and the event variables.
    char link[128];
    CHECK(readlink(DEV "/driver", link, sizeof link) > 0 && ends_with(link, "/bus/pci/drivers/pci-ktest"));
    CHECK(readlink(FN2 "/driver", link, sizeof link) == -ENOENT);
    CHECK(slurp(DEV "/uevent", buf, sizeof buf) > 0);
    CHECK(shows(buf, "DRIVER=pci-ktest\n"));
    CHECK(shows(buf, "PCI_CLASS=B4000\n"));
    CHECK(shows(buf, "PCI_ID=1E9B:7E57\n"));
    CHECK(shows(buf, "PCI_SLOT_NAME=0000:00:0d.0\n"));
    return 0;
}

int test_config_file()
{
    stat64 st;
    CHECK(stat(DEV "/config", &st) == 0 && st.st_size == 256);
    int fd = open(DEV "/config", O_RDONLY);
    CHECK(fd >= 0);
    unsigned char cfg[300];
    CHECK(read(fd, cfg, sizeof cfg) == 256);
    CHECK(read(fd, cfg, 4) == 0);
    CHECK(cfg[0] == 0x9b && cfg[1] == 0x1e && cfg[2] == 0x57 && cfg[3] == 0x7e);
    // The driver turned on memory, I/O and bus mastering.
    CHECK((cfg[4] & 7) == 7);
    // BAR 0 as assigned; the interrupt line; the capability list.
    CHECK(cfg[0x10] == 0x00 && cfg[0x11] == 0xa0 && cfg[0x12] == 0x04 && cfg[0x13] == 0xd0);
    CHECK(cfg[0x3c] == 33 && cfg[0x3d] == 1);
    CHECK(cfg[0x34] == 0x40 && cfg[0x40] == 0x01 && cfg[0x41] == 0x48 && cfg[0x48] == 0x03);

    // Reads at an offset that is not aligned.
    CHECK(lseek(fd, 0x11, 0) == 0x11);
    CHECK(read(fd, cfg, 3) == 3 && cfg[0] == 0xa0 && cfg[1] == 0x04 && cfg[2] == 0xd0);
    close(fd);

    // A write reaches the function: the interrupt line byte, put back.
    fd = open(DEV "/config", O_RDWR);
    CHECK(fd >= 0);
    unsigned char line = 0x55;
    CHECK(lseek(fd, 0x3c, 0) == 0x3c && write(fd, &line, 1) == 1);
    CHECK(lseek(fd, 0x3c, 0) == 0x3c && read(fd, &line, 1) == 1 && line == 0x55);
    line = 33;
    CHECK(lseek(fd, 0x3c, 0) == 0x3c && write(fd, &line, 1) == 1);
    close(fd);
    return 0;
}

int test_resource_trees()
{
    static char buf[8192];
    CHECK(slurp("/proc/iomem", buf, sizeof buf) > 0);
    CHECK(shows(buf, "d0000000-efffffff : External PCI2.3 MEM\n"));
    CHECK(shows(buf, "  d004a000-d004afff : 0000:00:0d.0\n    d004a000-d004afff : pci-ktest\n"));
    CHECK(shows(buf, "f0000000-f05fffff : External PCI2.3 IO\nf0600000-f060000b : External PCI2.3 registers\n"));
    CHECK(slurp("/proc/ioports", buf, sizeof buf) > 0);
    CHECK(shows(buf, "0400-83ff : External PCI2.3 IO\n"));
    CHECK(shows(buf, "  0c00-0cff : 0000:00:0d.0\n    0c00-0cff : pci-ktest\n"));
    return 0;
}

// Leaves a request for function 2 of slot 4 in place: 64 KB (2^16) for
// its memory BARs when it is found again (remove_and_rescan).
int test_resource_alignment()
{
    const char* file = "/sys/bus/pci/resource_alignment";
    CHECK(is(file, ""));
    CHECK(put(file, "12@0000:00:0d.0\n") == 16);
    CHECK(is(file, "12@0000:00:0d.0\n"));
    CHECK(put(file, "16@00:04.2") == 10);
    CHECK(is(file, "16@00:04.2"));
    return 0;
}

int test_new_id_binds()
{
    const char* new_id = "/sys/bus/pci/drivers/pci-ktest/new_id";
    // The driver's table knows driver data 1 only; text that is no id.
    CHECK(put(new_id, "1e9b 7e58") == -EINVAL);
    CHECK(put(new_id, "zz") == -EINVAL);
    char link[128];
    CHECK(readlink(FN2 "/driver", link, sizeof link) == -ENOENT);
    CHECK(put(new_id, "1e9b 7e58 ffffffff ffffffff 0 0 1") == 33);
    CHECK(readlink(FN2 "/driver", link, sizeof link) > 0 && ends_with(link, "/drivers/pci-ktest"));
    CHECK(is(FN2 "/enable", "1\n"));
    CHECK(exists("/sys/bus/pci/drivers/pci-ktest/0000:00:04.2"));
    return 0;
}

// After new_id_binds: function 2 of slot 4 is bound.
int test_remove_and_rescan()
{
    CHECK(put(FN2 "/remove", "1") == 1);
    CHECK(await(FN2, false));
    CHECK(exists("/sys/bus/pci/devices/0000:00:04.0"));
    CHECK(put("/sys/bus/pci/rescan", "1") == 1);
    CHECK(await(FN2, true));
    CHECK(is(FN2 "/device", "0x7e58\n"));
    CHECK(is(FN2 "/irq", "33\n"));
    // The driver keeps the id added at run time: the function found again
    // is bound again, with its regions assigned afresh.
    char link[128];
    CHECK(readlink(FN2 "/driver", link, sizeof link) > 0 && ends_with(link, "/drivers/pci-ktest"));
    // BAR 0 (4 KB) was given the 64 KB asked for through resource_alignment.
    char buf[512];
    CHECK(slurp(FN2 "/resource", buf, sizeof buf) > 0);
    const char* p = buf;
    unsigned long long start = hex(p), end = hex(p), flags = hex(p);
    CHECK(flags == 0x40200 && end - start + 1 == 0x10000 && (start & 0xffff) == 0);
    CHECK(start >= 0xd0000000 && end <= 0xefffffff);
    return 0;
}

// The test function's expansion ROM, BAR and VPD files.
int test_binary_files()
{
    stat64 st;
    // The ROM: reading is off until enabled; one 16 KB image in the BAR.
    CHECK(stat(DEV "/rom", &st) == 0 && st.st_size > 0);
    static unsigned char rom[65536];
    int fd = open(DEV "/rom", O_RDONLY);
    CHECK(fd >= 0);
    CHECK(read(fd, rom, 16) == -EINVAL);
    close(fd);
    CHECK(put(DEV "/rom", "1\n") == 2);
    fd = open(DEV "/rom", O_RDONLY);
    CHECK(fd >= 0);
    // Binary files hand out a page per read: the chain's 16 KB, then nothing.
    int total = 0;
    for (int n; (n = read(fd, rom + total, sizeof rom - total)) > 0;)
        total += n;
    CHECK(total == 16384);
    CHECK(rom[0] == 0x55 && rom[1] == 0xaa && memcmp(rom + 0x1c, "PCIR", 4) == 0);
    CHECK(rom[100] == (unsigned char)(100 * 7));
    close(fd);
    CHECK(put(DEV "/rom", "0\n") == 2);
    fd = open(DEV "/rom", O_RDONLY);
    CHECK(read(fd, rom, 16) == -EINVAL);
    close(fd);

    // BAR files: the memory BAR can only be mapped; the port BAR takes
    // accesses of 1, 2 or 4 bytes inside it.
    CHECK(stat(DEV "/resource0", &st) == 0 && st.st_size == 4096);
    CHECK(stat(DEV "/resource1", &st) == 0 && st.st_size == 256);
    CHECK(stat(DEV "/resource2_wc", &st) == 0);
    CHECK(stat(DEV "/resource0_wc", &st) == -ENOENT);
    fd = open(DEV "/resource1", O_RDWR);
    CHECK(fd >= 0);
    unsigned char b[4];
    CHECK(read(fd, b, 3) == -EINVAL);
    CHECK(read(fd, b, 4) == 4);
    // The file ends with the BAR: a read across it is cut to what is left.
    CHECK(lseek(fd, 254, 0) == 254 && read(fd, b, 4) == 2);
    close(fd);
    // Two pages at page 1 of the 4 KB memory BAR do not fit.
    fd = open(DEV "/resource0", O_RDWR);
    CHECK(fd >= 0);
    void* m = mmap(nullptr, 8192, 3, 1, fd, 1);
    CHECK(mmap_failed(m) && (long)m == -EINVAL);
    m = mmap(nullptr, 4096, 3, 1, fd, 0);
    CHECK(!mmap_failed(m));
    munmap(m, 4096);
    close(fd);

    // VPD as the capability reads it.
    CHECK(stat(DEV "/vpd", &st) == 0 && st.st_size > 0);
    CHECK(is(DEV "/local_cpus", "3\n") && is(DEV "/local_cpulist", "0-1\n"));
    CHECK(is(DEV "/broken_parity_status", "0\n"));
    CHECK(stat(DEV "/boot_vga", &st) == -ENOENT);
    // A function that bridges no bus has no MSI setting to show.
    CHECK(is(DEV "/msi_bus", ""));
    // "reset" takes only 1; the reset keeps the function's saved state, so
    // its port BAR still answers afterwards.
    CHECK(put(DEV "/reset", "2\n") == -EINVAL && put(DEV "/reset", "1\n") == 2);
    fd = open(DEV "/resource1", O_RDWR);
    CHECK(fd >= 0 && read(fd, b, 4) == 4);
    close(fd);
    return 0;
}

// /proc/bus/pci: the list of functions and a configuration file each.
int test_proc_bus_pci()
{
    static char buf[4096];
    CHECK(slurp("/proc/bus/pci/devices", buf, sizeof buf) > 0);
    // Bus 0, slot 13: vendor, device, interrupt 0x21, BAR 0 and its size,
    // the driver's name last.
    CHECK(shows(buf, "0068\t1e9b7e57\t21\t        d004a000"));
    CHECK(shows(buf, "\t            1000\t"));
    CHECK(shows(buf, "\tpci-ktest\n"));
    // The second function of slot 4 has no driver: a tab ends the line.
    CHECK(shows(buf, "0022\t1e9b7e58\t21"));

    stat64 st;
    CHECK(stat("/proc/bus/pci/00/0d.0", &st) == 0 && st.st_size == 256);
    int fd = open("/proc/bus/pci/00/0d.0", O_RDONLY);
    CHECK(fd >= 0);
    unsigned char cfg[256];
    CHECK(read(fd, cfg, 256) == 256);
    CHECK(cfg[0] == 0x9b && cfg[1] == 0x1e && cfg[2] == 0x57 && cfg[3] == 0x7e);
    CHECK(lseek(fd, 256, 0) == 256 && read(fd, cfg, 4) == 0);
    CHECK(lseek(fd, 257, 0) == -EINVAL);
    CHECK(lseek(fd, -1, 2) == 255);
    CHECK(lseek(fd, 1, 3) == -EINVAL);
    CHECK(lseek(fd, 1, 0) == 1 && read(fd, cfg, 7) == 7 && cfg[0] == 0x1e && cfg[1] == 0x57);
    // Controller number; other requests are refused.
    CHECK(sys(NR_IOCTL, fd, 0x50434900, 0) == 0);
    CHECK(sys(NR_IOCTL, fd, 0x50434902, 0) == 0);
    CHECK(sys(NR_IOCTL, fd, 0x50434904, 0) == -EINVAL);
    close(fd);

    // An unprivileged reader sees the standard header only.
    if (fork() == 0) {
        sys(NR_SETUID, 1000);
        int ufd = open("/proc/bus/pci/00/0d.0", O_RDONLY);
        if (ufd < 0 || lseek(ufd, 60, 0) != 60 || read(ufd, cfg, 100) != 4)
            exit_(1);
        exit_(0);
    }
    int status = -1;
    waitpid(-1, &status, 0);
    CHECK(status == 0);
    return 0;
}

const test_case cases[] = {
    {"device_files", test_device_files},
    {"config_file", test_config_file},
    {"resource_trees", test_resource_trees},
    {"resource_alignment", test_resource_alignment},
    {"new_id_binds", test_new_id_binds},
    {"binary_files", test_binary_files},
    {"proc_bus_pci", test_proc_bus_pci},
    {"remove_and_rescan", test_remove_and_rescan},
};

}  // namespace

int main(int, char**, char**)
{
    CHECK(mkdir("/sys", 0755) == 0 && mount("sysfs", "/sys", "sysfs") == 0);
    CHECK(mkdir("/proc", 0755) == 0 && mount("proc", "/proc", "proc") == 0);
    return run_cases("pci", cases);
}
