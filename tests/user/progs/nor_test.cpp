// NOR flash seen from user space: two banks on the external bus, mtd8 (a
// command-set 0002 chip) and mtd9 (a bottom-boot command-set 0001 chip
// whose blocks lock), listed in /proc/mtd and /sys/class/mtd and used
// through their character devices.  A last case keeps a counter in mtd8
// that survives reboots when the bank is an image file.  Run as /init;
// each case runs in a child, and the exit status is the number of the
// first failed case (0: all passed).
#include "../rt/utest.h"

namespace {

using namespace utest;

constexpr long NR_MKDIR = 4039, NR_IOCTL = 4054, NR_LSEEK = 4019;
constexpr int EINVAL = 22, EIO = 5, EROFS = 30;

int mkdir(const char* path, int mode) { return sys(NR_MKDIR, (long)path, mode); }
int ioctl(int fd, unsigned cmd, void* arg) { return sys(NR_IOCTL, fd, cmd, (long)arg); }
int lseek(int fd, long off, int whence) { return sys(NR_LSEEK, fd, off, whence); }
int mount(const char* src, const char* dir, const char* type)
{
    return sys(nr::mount, (long)src, (long)dir, (long)type, 0, 0);
}

struct mtd_info_user {
    unsigned char type;
    unsigned char pad[3];
    u32 flags, size, erasesize, writesize, oobsize;
    u64 padding;
};
struct erase_info_user {
    u32 start, length;
};
struct region_info {
    u32 offset, erasesize, numblocks, regionindex;
};
static_assert(sizeof(mtd_info_user) == 32 && sizeof(region_info) == 16);

constexpr unsigned MEMGETINFO = 0x40204d01, MEMERASE = 0x80084d02, MEMLOCK = 0x80084d05, MEMUNLOCK = 0x80084d06,
                   MEMGETREGIONCOUNT = 0x40044d07, MEMGETREGIONINFO = 0xc0104d08, MEMISLOCKED = 0x40084d17;

constexpr u32 MiB = 0x100000;

bool is(const char* path, const char* expect)
{
    char buf[128];
    return slurp(path, buf, sizeof buf) >= 0 && strcmp(buf, expect) == 0;
}

bool contains(const char* text, const char* part)
{
    size_t n = strlen(part);
    for (; *text; text++)
        if (memcmp(text, part, n) == 0)
            return true;
    return false;
}

int open_dev(const char* name, int flags)
{
    mkdir("/dev2", 0755);
    mount("devtmpfs", "/dev2", "devtmpfs");
    char path[32];
    snprintf(path, sizeof path, "/dev2/%s", name);
    return open(path, flags);
}

bool all(const char* buf, int len, char value)
{
    for (int i = 0; i < len; i++)
        if (buf[i] != value)
            return false;
    return true;
}

int test_listed()
{
    static char buf[1024];
    CHECK(slurp("/proc/mtd", buf, sizeof buf) > 0);
    CHECK(contains(buf, "mtd8: 00800000 00010000 \"physmap-flash.0\"\n"));
    CHECK(contains(buf, "mtd9: 00800000 00020000 \"physmap-flash.1\"\n"));
    CHECK(is("/sys/class/mtd/mtd8/type", "nor\n"));
    CHECK(is("/sys/class/mtd/mtd8/flags", "0xc00\n"));
    CHECK(is("/sys/class/mtd/mtd8/writesize", "1\n"));
    CHECK(is("/sys/class/mtd/mtd8/numeraseregions", "1\n"));
    CHECK(is("/sys/class/mtd/mtd9/flags", "0x2c00\n"));
    CHECK(is("/sys/class/mtd/mtd9/numeraseregions", "2\n"));
    return 0;
}

int test_read_write_erase()
{
    static char buf[300], back[320];
    int fd = open_dev("mtd8", O_RDWR);
    CHECK(fd >= 0);
    mtd_info_user info;
    CHECK(ioctl(fd, MEMGETINFO, &info) == 0);
    CHECK(info.type == 3 && info.flags == 0xc00 && info.size == 8 * MiB);
    CHECK(info.erasesize == 0x10000 && info.writesize == 1 && info.oobsize == 0);

    erase_info_user e = {0x10000, 0x10000};
    CHECK(ioctl(fd, MEMERASE, &e) == 0);
    for (int i = 0; i < 300; i++)
        buf[i] = (char)(i * 7 + 3);
    // An odd start and an odd length.
    CHECK(lseek(fd, 0x10003, 0) == 0x10003);
    CHECK(write(fd, buf, 299) == 299);
    CHECK(lseek(fd, 0x10000, 0) == 0x10000);
    CHECK(read(fd, back, 320) == 320);
    CHECK(all(back, 3, (char)0xff));
    CHECK(memcmp(back + 3, buf, 299) == 0);
    CHECK(all(back + 302, 18, (char)0xff));

    // Cells only lose bits: a program of ones over zeros fails.
    static const char zeros[2] = {0, 0}, ones[2] = {(char)0xff, (char)0xff};
    CHECK(lseek(fd, 0x10100, 0) == 0x10100 && write(fd, zeros, 2) == 2);
    CHECK(lseek(fd, 0x10100, 0) == 0x10100 && write(fd, ones, 2) == -EIO);

    e = {0x10800, 0x10000};
    CHECK(ioctl(fd, MEMERASE, &e) == -EINVAL);
    e = {0x10000, 0x10000};
    CHECK(ioctl(fd, MEMERASE, &e) == 0);
    CHECK(lseek(fd, 0x10000, 0) == 0x10000);
    CHECK(read(fd, back, 320) == 320 && all(back, 320, (char)0xff));
    close(fd);
    return 0;
}

int test_regions_and_locks()
{
    int fd = open_dev("mtd9", O_RDWR);
    CHECK(fd >= 0);
    int count = 0;
    CHECK(ioctl(fd, MEMGETREGIONCOUNT, &count) == 0 && count == 2);
    region_info r = {0, 0, 0, 0};
    CHECK(ioctl(fd, MEMGETREGIONINFO, &r) == 0);
    CHECK(r.offset == 0 && r.erasesize == 0x4000 && r.numblocks == 8);
    r.regionindex = 1;
    CHECK(ioctl(fd, MEMGETREGIONINFO, &r) == 0);
    CHECK(r.offset == 0x20000 && r.erasesize == 0x20000 && r.numblocks == 63);

    // One erase over the last boot blocks and the first big block.
    erase_info_user e = {0x10000, 0x30000};
    CHECK(ioctl(fd, MEMERASE, &e) == 0);

    static const char data[4] = {1, 2, 3, 4};
    e = {0x40000, 0x20000};
    CHECK(ioctl(fd, MEMERASE, &e) == 0);
    CHECK(ioctl(fd, MEMLOCK, &e) == 0);
    CHECK(ioctl(fd, MEMISLOCKED, &e) == 1);
    CHECK(lseek(fd, 0x40000, 0) == 0x40000 && write(fd, data, 4) == -EROFS);
    CHECK(ioctl(fd, MEMERASE, &e) == -EROFS);
    CHECK(ioctl(fd, MEMUNLOCK, &e) == 0);
    CHECK(ioctl(fd, MEMISLOCKED, &e) == 0);
    CHECK(lseek(fd, 0x40000, 0) == 0x40000 && write(fd, data, 4) == 4);
    char back[4];
    CHECK(lseek(fd, 0x40000, 0) == 0x40000 && read(fd, back, 4) == 4 && memcmp(back, data, 4) == 0);
    close(fd);
    return 0;
}

// A counter at the top of mtd8: each boot programs one more word of a
// run of zeros, so the count survives only if the bank is kept.
int test_persistent_counter()
{
    constexpr u32 AT = 0x7F0000;
    static const char magic[8] = {'N', 'O', 'R', 'C', 'O', 'U', 'N', 'T'};
    static char area[64];
    int fd = open_dev("mtd8", O_RDWR);
    CHECK(fd >= 0);
    CHECK(lseek(fd, AT, 0) == (int)AT && read(fd, area, sizeof area) == sizeof area);
    if (memcmp(area, magic, 8) != 0) {
        erase_info_user e = {AT, 0x10000};
        CHECK(ioctl(fd, MEMERASE, &e) == 0);
        CHECK(lseek(fd, AT, 0) == (int)AT && write(fd, magic, 8) == 8);
        memset(area + 8, 0xff, sizeof area - 8);
    }
    int boots = 0;
    while (8 + boots * 2 < (int)sizeof area && area[8 + boots * 2] == 0)
        boots++;
    static const char zero[2] = {0, 0};
    CHECK(lseek(fd, AT + 8 + boots * 2, 0) == (int)(AT + 8 + boots * 2) && write(fd, zero, 2) == 2);
    printf("nor: boot %d of this bank\n", boots + 1);
    close(fd);
    return 0;
}

const test_case cases[] = {
    {"listed", test_listed},
    {"read_write_erase", test_read_write_erase},
    {"regions_and_locks", test_regions_and_locks},
    {"persistent_counter", test_persistent_counter},
};

}  // namespace

int main(int, char**, char**)
{
    CHECK(mkdir("/sys", 0755) == 0 && mount("sysfs", "/sys", "sysfs") == 0);
    CHECK(mkdir("/proc", 0755) == 0 && mount("proc", "/proc", "proc") == 0);
    return run_cases("nor", cases);
}
