// The PCI functions of the board as the product kernel shows them in sysfs,
// with both host bridges on: the SATA function of the internal bus, bound
// to its driver, and the emulator's test function on the external bus,
// which no built-in driver takes.  Run as /init; the exit status is the
// number of the first failed case (0: all passed).
#include "../rt/utest.h"

namespace {

using namespace utest;

constexpr long NR_MKDIR = 4039, NR_LSEEK = 4019, NR_READLINK = 4085, NR_GETDENTS64 = 4219;
constexpr int ENOENT = 2;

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

bool ends_with(const char* s, const char* tail)
{
    size_t a = strlen(s), b = strlen(tail);
    return a >= b && strcmp(s + a - b, tail) == 0;
}

bool contains(const char* hay, const char* needle)
{
    size_t n = strlen(needle);
    for (; *hay; hay++)
        if (memcmp(hay, needle, n) == 0)
            return true;
    return false;
}

bool is(const char* path, const char* expect)
{
    char buf[256];
    if (slurp(path, buf, sizeof buf) >= 0 && strcmp(buf, expect) == 0)
        return true;
    printf("    %s: \"%s\", not \"%s\"\n", path, buf, expect);
    return false;
}

#define DEVICES "/sys/bus/pci/devices"
#define SATA DEVICES "/0000:01:00.0"
#define TESTFN DEVICES "/0000:00:0d.0"

// The devices directory lists the two functions and nothing else.
int test_device_list()
{
    int fd = open(DEVICES, O_RDONLY);
    CHECK(fd >= 0);
    static char buf[2048];
    char names[4][32];
    int count = 0;
    for (;;) {
        int n = sys(NR_GETDENTS64, fd, (long)buf, sizeof buf);
        CHECK(n >= 0);
        if (n == 0)
            break;
        for (int off = 0; off < n;) {
            unsigned short reclen = *(unsigned short*)(buf + off + 16);
            const char* name = buf + off + 19;
            if (strcmp(name, ".") && strcmp(name, "..")) {
                CHECK(count < 4 && strlen(name) < 32);
                memcpy(names[count++], name, strlen(name) + 1);
            }
            off += reclen;
        }
    }
    close(fd);
    CHECK(count == 2);
    bool ext = false, sata = false;
    for (int k = 0; k < count; k++) {
        ext |= strcmp(names[k], "0000:00:0d.0") == 0;
        sata |= strcmp(names[k], "0000:01:00.0") == 0;
    }
    CHECK(ext && sata);
    return 0;
}

int test_attribute_files()
{
    struct {
        const char* file;
        const char* text;
    } const files[] = {
        {SATA "/vendor", "0x1e9b\n"},  {SATA "/device", "0x7c3e\n"},  {SATA "/class", "0x01010f\n"},
        {SATA "/irq", "42\n"},         {SATA "/enable", "1\n"},       {TESTFN "/vendor", "0x1e9b\n"},
        {TESTFN "/device", "0x7e57\n"}, {TESTFN "/class", "0x0b4000\n"}, {TESTFN "/irq", "33\n"},
        {TESTFN "/enable", "0\n"},
        {TESTFN "/modalias", "pci:v00001E9Bd00007E57sv00001E9Bsd00000001bc0Bsc40i00\n"},
    };
    for (const auto& f : files)
        CHECK(is(f.file, f.text));

    // BAR 5 of the SATA function (the sixth line), at the start of the
    // internal bridge's window.
    char buf[1024];
    CHECK(slurp(SATA "/resource", buf, sizeof buf) > 0);
    const char* p = buf;
    for (int line = 0; line < 5; line++) {
        while (*p && *p != '\n')
            p++;
        CHECK(*p++ == '\n');
    }
    const char* bar5 = "0x0000000010510000 0x0000000010510fff 0x0000000000040200\n";
    CHECK(memcmp(p, bar5, strlen(bar5)) == 0);
    return 0;
}

int test_drivers()
{
    char link[128];
    CHECK(readlink(SATA "/driver", link, sizeof link) > 0 && ends_with(link, "/bus/pci/drivers/sata_qrnlstb"));
    CHECK(readlink(TESTFN "/driver", link, sizeof link) == -ENOENT);
    stat64 st;
    CHECK(stat("/sys/bus/pci/drivers/sata_qrnlstb/0000:01:00.0", &st) == 0);
    char buf[512];
    CHECK(slurp(SATA "/uevent", buf, sizeof buf) > 0);
    CHECK(contains(buf, "DRIVER=sata_qrnlstb\n") && contains(buf, "PCI_ID=1E9B:7C3E\n"));
    return 0;
}

// The configuration space files: the external function's from its own
// registers, the SATA function's from the copy the platform keeps.
int test_config_files()
{
    unsigned char cfg[256];
    int fd = open(TESTFN "/config", O_RDONLY);
    CHECK(fd >= 0);
    CHECK(read(fd, cfg, sizeof cfg) == 256);
    close(fd);
    CHECK(cfg[0] == 0x9b && cfg[1] == 0x1e && cfg[2] == 0x57 && cfg[3] == 0x7e);
    CHECK((cfg[4] & 7) == 0);  // no driver: decoding off
    CHECK(cfg[0x3c] == 33 && cfg[0x3d] == 1);
    CHECK(cfg[0x34] == 0x40 && cfg[0x40] == 0x01);

    fd = open(SATA "/config", O_RDONLY);
    CHECK(fd >= 0);
    CHECK(read(fd, cfg, 64) == 64);
    CHECK(cfg[0] == 0x9b && cfg[1] == 0x1e && cfg[2] == 0x3e && cfg[3] == 0x7c);
    CHECK(cfg[9] == 0x0f && cfg[10] == 0x01 && cfg[11] == 0x01);
    CHECK(cfg[0x24] == 0x00 && cfg[0x25] == 0x00 && cfg[0x26] == 0x51 && cfg[0x27] == 0x10);
    CHECK(cfg[4] & 2);  // memory decoding, turned on by its driver
    CHECK(lseek(fd, 0x24, 0) == 0x24);
    unsigned int bar5 = 0;
    CHECK(read(fd, &bar5, 4) == 4 && bar5 == 0x10510000);
    close(fd);
    return 0;
}

const test_case cases[] = {
    {"device_list", test_device_list},
    {"attribute_files", test_attribute_files},
    {"drivers", test_drivers},
    {"config_files", test_config_files},
};

}  // namespace

int main(int, char**, char**)
{
    CHECK(mkdir("/sys", 0755) == 0 && mount("sysfs", "/sys", "sysfs") == 0);
    return run_cases("pci sysfs", cases);
}
