// UBI seen from user space on an image made by the flash tools (ubinize):
// the class "ubi" with the device's and volumes' attributes, the nodes the
// kernel makes for the device and its volumes, and the static volume read
// back through its node after the kernel scrubbed one of its PEBs. Run as
// /init; each case runs in a child, and the exit status is the number of
// the first failed case (0: all passed).
#include "../rt/utest.h"

namespace {

using namespace utest;

constexpr long NR_MKDIR = 4039, NR_LSEEK = 4019;
constexpr int EBUSY = 16, EINVAL = 22;

// The static volume holds this line 3000 times.
constexpr char LINE[] = "static volume data\n";
constexpr int LINE_LEN = sizeof(LINE) - 1;
constexpr int DATA_BYTES = 3000 * LINE_LEN;

int mkdir(const char* path, int mode) { return sys(NR_MKDIR, (long)path, mode); }
int lseek(int fd, long off, int whence) { return sys(NR_LSEEK, fd, off, whence); }
int mount(const char* src, const char* dir, const char* type)
{
    return sys(nr::mount, (long)src, (long)dir, (long)type, 0, 0);
}

bool is(const char* path, const char* expect)
{
    char buf[128];
    return slurp(path, buf, sizeof buf) >= 0 && strcmp(buf, expect) == 0;
}

int test_device_attributes()
{
    CHECK(is("/sys/class/ubi/version", "1\n"));
    CHECK(is("/sys/class/ubi/ubi0/eraseblock_size", "126976\n"));
    CHECK(is("/sys/class/ubi/ubi0/total_eraseblocks", "912\n"));
    CHECK(is("/sys/class/ubi/ubi0/volumes_count", "2\n"));
    CHECK(is("/sys/class/ubi/ubi0/max_vol_count", "128\n"));
    CHECK(is("/sys/class/ubi/ubi0/min_io_size", "2048\n"));
    CHECK(is("/sys/class/ubi/ubi0/bad_peb_count", "0\n"));
    CHECK(is("/sys/class/ubi/ubi0/mtd_num", "0\n"));
    CHECK(is("/sys/class/ubi/ubi0/bgt_enabled", "1\n"));
    // The auto-resize volume took every free PEB.
    CHECK(is("/sys/class/ubi/ubi0/avail_eraseblocks", "0\n"));
    return 0;
}

int test_volume_attributes()
{
    CHECK(is("/sys/class/ubi/ubi0_0/name", "rootfs\n"));
    CHECK(is("/sys/class/ubi/ubi0_0/type", "dynamic\n"));
    CHECK(is("/sys/class/ubi/ubi0_0/reserved_ebs", "907\n"));
    CHECK(is("/sys/class/ubi/ubi0_0/usable_eb_size", "126976\n"));
    CHECK(is("/sys/class/ubi/ubi0_1/name", "data\n"));
    CHECK(is("/sys/class/ubi/ubi0_1/type", "static\n"));
    CHECK(is("/sys/class/ubi/ubi0_1/data_bytes", "57000\n"));
    CHECK(is("/sys/class/ubi/ubi0_1/corrupted", "0\n"));
    CHECK(is("/sys/class/ubi/ubi0_1/upd_marker", "0\n"));
    CHECK(is("/sys/class/ubi/ubi0_1/alignment", "1\n"));
    return 0;
}

int test_nodes()
{
    stat64 st;
    CHECK(mkdir("/dev2", 0755) == 0 && mount("devtmpfs", "/dev2", "devtmpfs") == 0);
    CHECK(stat("/dev2/ubi0", &st) == 0 && (st.st_mode & S_IFMT) == S_IFCHR && (st.st_rdev & 0xff) == 0);
    unsigned major = st.st_rdev >> 8;
    CHECK(stat("/dev2/ubi0_0", &st) == 0 && st.st_rdev == ((major << 8) | 1));
    CHECK(stat("/dev2/ubi0_1", &st) == 0 && st.st_rdev == ((major << 8) | 2));
    CHECK(stat("/dev2/ubi_ctrl", &st) == 0 && (st.st_mode & S_IFMT) == S_IFCHR && (st.st_rdev >> 8) == 10);
    return 0;
}

int open_node(const char* name, int flags)
{
    mkdir("/dev2", 0755);
    mount("devtmpfs", "/dev2", "devtmpfs");
    char path[32];
    snprintf(path, sizeof path, "/dev2/%s", name);
    return open(path, flags);
}

int test_static_volume_data()
{
    static char buf[DATA_BYTES + 100];
    int fd = open_node("ubi0_1", O_RDONLY);
    CHECK(fd >= 0);
    int total = 0;
    for (;;) {
        int n = read(fd, buf + total, 4096);
        CHECK(n >= 0);
        if (n == 0)
            break;
        total += n;
    }
    CHECK(total == DATA_BYTES);
    for (int i = 0; i < DATA_BYTES; i += LINE_LEN)
        CHECK(memcmp(buf + i, LINE, LINE_LEN) == 0);

    CHECK(lseek(fd, 0, 2) == DATA_BYTES);
    CHECK(read(fd, buf, 16) == 0);
    CHECK(lseek(fd, 1, 1) == -EINVAL);
    // A read past the data stops at their end.
    CHECK(lseek(fd, DATA_BYTES - 3, 0) == DATA_BYTES - 3);
    CHECK(read(fd, buf, 16) == 3 && memcmp(buf, "ta\n", 3) == 0);
    close(fd);
    return 0;
}

int test_open_modes()
{
    int w1 = open_node("ubi0_0", O_RDWR);
    CHECK(w1 >= 0);
    CHECK(open_node("ubi0_0", O_RDWR) == -EBUSY);
    int r = open_node("ubi0_0", O_RDONLY);
    CHECK(r >= 0);
    close(r);
    close(w1);
    return 0;
}

const test_case cases[] = {
    {"device_attributes", test_device_attributes},
    {"volume_attributes", test_volume_attributes},
    {"nodes", test_nodes},
    {"static_volume_data", test_static_volume_data},
    {"open_modes", test_open_modes},
};

}  // namespace

int main(int, char**, char**)
{
    // The background thread erases the blank part of the image and then
    // scrubs the flipped PEB: the checks start once that is done.
    struct {
        long sec, nsec;
    } wait = {10, 0};
    sys(nr::nanosleep, (long)&wait, 0);
    CHECK(mkdir("/sys", 0755) == 0 && mount("sysfs", "/sys", "sysfs") == 0);
    return run_cases("ubi", cases);
}
