// block2mtd from user space (block2mtdcheck.py): SATA disk sda holds a
// byte pattern, sdb is all 0xFF.  Devices are made and removed through
// /sys/module/block2mtd/parameters/block2mtd; the MTD node of sda is read,
// written and erased (the host finds the changes in the disk image), bad
// parameter values are only reported, and UBI formats and keeps a volume
// on sdb.
#include "../rt/utest.h"

#include <drelm/mtd/ubi-user.h>

namespace {

using namespace utest;

constexpr long NR_MKDIR = 4039, NR_IOCTL = 4054, NR_LSEEK = 4019;
constexpr unsigned MEMERASE = 0x80084d02;
constexpr int ERASE = 128 * 1024;

int mount(const char* src, const char* dir, const char* type) { return sys(nr::mount, (long)src, (long)dir, (long)type, 0, 0); }
int mkdir(const char* path) { return sys(NR_MKDIR, (long)path, 0755); }
int ioctl(int fd, unsigned req, const void* arg) { return sys(NR_IOCTL, fd, req, (long)arg); }
int lseek(int fd, long off) { return sys(NR_LSEEK, fd, off, 0); }

// Writes the parameter; its result (always the length: errors are only
// logged).
long param(const char* value)
{
    int fd = open("/sys/module/block2mtd/parameters/block2mtd", O_WRONLY);
    if (fd < 0)
        return fd;
    long n = write(fd, value, strlen(value));
    close(fd);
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

bool proc_mtd_has(const char* line)
{
    static char buf[1024];
    return slurp("/proc/mtd", buf, sizeof buf) > 0 && contains(buf, line);
}

unsigned char pattern(long at) { return (unsigned char)(at * 13 + at / 4096); }

int test_make_and_use()
{
    CHECK(param("/dev/sda,128KiB\n") == 16);
    CHECK(proc_mtd_has("mtd0: 00400000 00020000 \"block2mtd: /dev/sda\""));
    static char attr[64];
    CHECK(slurp("/sys/class/mtd/mtd0/type", attr, sizeof attr) > 0 && strcmp(attr, "ram\n") == 0);

    int fd = open("/dev/mtd0", O_RDWR);
    CHECK(fd >= 0);
    static unsigned char buf[8192];
    CHECK(lseek(fd, 5000) == 5000 && read(fd, buf, sizeof buf) == (ssize_t)sizeof buf);
    for (int k = 0; k < (int)sizeof buf; k++)
        CHECK(buf[k] == pattern(5000 + k));

    // An erase of the second block, then text written across a page edge
    // in the first.
    struct {
        unsigned start, length;
    } e = {ERASE, ERASE};
    CHECK(ioctl(fd, MEMERASE, &e) == 0);
    CHECK(lseek(fd, ERASE + 4000) == ERASE + 4000 && read(fd, buf, 200) == 200);
    for (int k = 0; k < 200; k++)
        CHECK(buf[k] == 0xff);
    CHECK(lseek(fd, 4090) == 4090 && write(fd, "across a page edge", 18) == 18);

    // In use: the device stays.
    CHECK(param("/dev/sda,remove") == 15 && proc_mtd_has("block2mtd: /dev/sda"));
    close(fd);
    CHECK(param("/dev/sda,remove") == 15 && !proc_mtd_has("block2mtd: /dev/sda"));
    return 0;
}

// Refused values: each only leaves its message and no device.
int test_bad_values()
{
    static const char* const refused[] = {
        "/dev/sdb,128K",
        "/dev/sdb,128KB",
        "/dev/sdb,0",
        "/dev/sdb,4KiB,1,extra",
        "/dev/sdb/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",  // 80 characters
        "/dev/nowhere",
        "/dev/mtdblock9,remove",
        "/dev/sda,aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
    };
    for (const char* v : refused)
        CHECK(param(v) == (long)strlen(v));
    CHECK(!proc_mtd_has("block2mtd"));

    // Odd sizes are the caller's choice: a device with blocks larger than
    // itself, or of 3 bytes, is still made, read and removed.
    static const char* const odd[] = {"/dev/sdb,1GiB", "/dev/sdb,3,3"};
    for (const char* v : odd) {
        CHECK(param(v) > 0 && proc_mtd_has("block2mtd: /dev/sdb"));
        int fd = open("/dev/mtd0", O_RDWR);
        static unsigned char b[16];
        struct {
            unsigned start, length;
        } e = {0, 3};
        CHECK(fd >= 0 && read(fd, b, sizeof b) == (ssize_t)sizeof b);
        ioctl(fd, MEMERASE, &e);
        close(fd);
        CHECK(param("/dev/sdb,remove") > 0 && !proc_mtd_has("block2mtd"));
    }
    return 0;
}

// sdb: 0x20000 and 2Ki sizes, a bad write size falling back to 1, the
// device's own MTD block node refused as a backing device; then UBI on it.
int test_ubi_on_disk()
{
    CHECK(param("/dev/sdb,0x20000,2Ki") > 0);
    CHECK(proc_mtd_has("mtd0: 00800000 00020000 \"block2mtd: /dev/sdb\""));
    static char attr[64];
    CHECK(slurp("/sys/class/mtd/mtd0/writesize", attr, sizeof attr) > 0 && strcmp(attr, "2048\n") == 0);
    CHECK(param("/dev/mtdblock0") > 0 && !proc_mtd_has("mtd1"));
    CHECK(param("/dev/sdb,remove") > 0);
    CHECK(param("/dev/sdb,128KiB,3x") > 0);
    CHECK(slurp("/sys/class/mtd/mtd0/writesize", attr, sizeof attr) > 0 && strcmp(attr, "1\n") == 0);

    int ctrl = open("/dev/ubi_ctrl", O_RDONLY);
    CHECK(ctrl >= 0);
    ubi_attach_req att;
    memset(&att, 0, sizeof att);
    att.ubi_num = UBI_DEV_NUM_AUTO;
    att.mtd_num = 0;
    CHECK(ioctl(ctrl, UBI_IOCATT, &att) == 0 && att.ubi_num == 0);
    int dev = open("/dev/ubi0", O_RDONLY);
    CHECK(dev >= 0);
    ubi_mkvol_req r;
    memset(&r, 0, sizeof r);
    r.vol_id = UBI_VOL_NUM_AUTO;
    r.alignment = 1;
    r.bytes = 256 * 1024;
    r.vol_type = UBI_DYNAMIC_VOLUME;
    r.name_len = 4;
    memcpy(r.name, "disk", 5);
    CHECK(ioctl(dev, UBI_IOCMKVOL, &r) == 0 && r.vol_id == 0);
    close(dev);

    int vol = open("/dev/ubi0_0", O_RDWR);
    long long bytes = 6000;
    CHECK(vol >= 0 && ioctl(vol, UBI_IOCVOLUP, &bytes) == 0);
    static char text[6000];
    for (int k = 0; k < 6000; k++)
        text[k] = (char)('a' + k % 26);
    CHECK(write(vol, text, sizeof text) == (ssize_t)sizeof text);
    close(vol);
    int32_t num = 0;
    CHECK(ioctl(ctrl, UBI_IOCDET, &num) == 0);

    // Attached again, the volume reads back from the disk.
    memset(&att, 0, sizeof att);
    att.ubi_num = UBI_DEV_NUM_AUTO;
    att.mtd_num = 0;
    CHECK(ioctl(ctrl, UBI_IOCATT, &att) == 0);
    vol = open("/dev/ubi0_0", O_RDONLY);
    static char back[6000];
    CHECK(vol >= 0 && read(vol, back, sizeof back) == (ssize_t)sizeof back && memcmp(back, text, sizeof back) == 0);
    close(vol);
    CHECK(ioctl(ctrl, UBI_IOCDET, &num) == 0);
    close(ctrl);
    CHECK(param("/dev/sdb,remove") > 0 && !proc_mtd_has("mtd0"));
    return 0;
}

const test_case cases[] = {
    {"make_and_use", test_make_and_use},
    {"bad_values", test_bad_values},
    {"ubi_on_disk", test_ubi_on_disk},
};

}  // namespace

int main(int, char**, char**)
{
    if (mount("devtmpfs", "/dev", "devtmpfs") || mkdir("/proc") || mkdir("/sys") || mount("proc", "/proc", "proc") ||
        mount("sysfs", "/sys", "sysfs")) {
        printf("block2mtd tests: set-up failed\n");
        return 100;
    }
    return run_cases("block2mtd", cases);
}
