// The kernel's own files seen from user space: /sys/kernel and its mm
// directory, the backing devices under /sys/class/bdi, the device
// directory kept by the kernel (devtmpfs), asynchronous notification armed
// on devices and refused by files without it, and a vmalloc area mapped
// into the process by a device.  Run as /init; each case runs in a child, and the exit status is
// the number of the first failed case (0: all passed).
#include "../rt/utest.h"

namespace {

using namespace utest;

constexpr long NR_MKDIR = 4039, NR_IOCTL = 4054;
constexpr int ENOENT = 2, EINVAL = 22, ENOTTY = 25;
constexpr unsigned FIOASYNC = 0x667d;

int mkdir(const char* path, int mode) { return sys(NR_MKDIR, (long)path, mode); }
int ioctl(int fd, unsigned cmd, void* arg) { return sys(NR_IOCTL, fd, cmd, (long)arg); }
int mount(const char* src, const char* dir, const char* type)
{
    return sys(nr::mount, (long)src, (long)dir, (long)type, 0, 0);
}

unsigned rdev(unsigned major, unsigned minor) { return (major << 8) | minor; }

// One write of the text; the write's result.
int put(const char* path, const char* text, int len = -1)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return fd;
    int n = write(fd, text, len < 0 ? strlen(text) : len);
    close(fd);
    return n;
}

bool is(const char* path, const char* expect)
{
    char buf[128];
    return slurp(path, buf, sizeof buf) >= 0 && strcmp(buf, expect) == 0;
}

int test_sys_kernel()
{
    stat64 st;
    CHECK(stat("/sys/kernel/mm", &st) == 0 && (st.st_mode & S_IFMT) == S_IFDIR);
    CHECK(is("/sys/kernel/fscaps", "1\n"));

    // Device events have been numbered since start-up.
    char buf[64];
    CHECK(slurp("/sys/kernel/uevent_seqnum", buf, sizeof buf) > 1);
    CHECK(buf[0] >= '1' && buf[0] <= '9');

    CHECK(is("/sys/kernel/uevent_helper", "\n"));
    CHECK(put("/sys/kernel/uevent_helper", "/sbin/hotplug\n") == 14);
    CHECK(is("/sys/kernel/uevent_helper", "/sbin/hotplug\n"));
    static char longpath[257];
    memset(longpath, 'a', 256);
    CHECK(put("/sys/kernel/uevent_helper", longpath, 256) == -ENOENT);
    CHECK(put("/sys/kernel/uevent_helper", longpath, 255) == 255);
    // An empty path turns the helper off again.
    CHECK(put("/sys/kernel/uevent_helper", "\n") == 1);
    CHECK(is("/sys/kernel/uevent_helper", "\n"));

    CHECK(is("/sys/kernel/rcu_expedited", "0\n"));
    CHECK(put("/sys/kernel/rcu_expedited", "1") == 1);
    CHECK(is("/sys/kernel/rcu_expedited", "1\n"));
    CHECK(put("/sys/kernel/rcu_expedited", "soon") == -EINVAL);
    CHECK(put("/sys/kernel/rcu_expedited", "0") == 1);

    // One build-identifier note: name size 4, a 20-byte digest, type 3,
    // name "GNU".
    u32 note[9];
    int fd = open("/sys/kernel/notes", O_RDONLY);
    CHECK(fd >= 0);
    CHECK(read(fd, note, sizeof note) == 36);
    CHECK(read(fd, note, sizeof note) == 0);
    close(fd);
    CHECK(note[0] == 4 && note[1] == 20 && note[2] == 3 && memcmp(&note[3], "GNU", 4) == 0);
    return 0;
}

int test_bdi_class()
{
    CHECK(is("/sys/class/bdi/default/read_ahead_kb", "128\n"));
    CHECK(is("/sys/class/bdi/default/min_ratio", "0\n"));
    CHECK(is("/sys/class/bdi/default/max_ratio", "100\n"));
    CHECK(is("/sys/class/bdi/default/stable_pages_required", "0\n"));
    CHECK(put("/sys/class/bdi/default/read_ahead_kb", "256") == 3);
    CHECK(is("/sys/class/bdi/default/read_ahead_kb", "256\n"));
    CHECK(put("/sys/class/bdi/default/max_ratio", "101") == -EINVAL);
    CHECK(put("/sys/class/bdi/default/read_ahead_kb", "128") == 3);
    return 0;
}

int test_devtmpfs()
{
    CHECK(mkdir("/dev2", 0755) == 0);
    CHECK(mount("devtmpfs", "/dev2", "devtmpfs") == 0);
    stat64 st;
    CHECK(stat("/dev2", &st) == 0 && st.st_mode == (S_IFDIR | 0755));
    struct {
        const char* path;
        unsigned mode, rdev;
    } const nodes[] = {
        {"/dev2/null", S_IFCHR | 0666, rdev(1, 3)},
        {"/dev2/zero", S_IFCHR | 0666, rdev(1, 5)},
        {"/dev2/kmsg", S_IFCHR | 0644, rdev(1, 11)},
        {"/dev2/console", S_IFCHR | 0600, rdev(5, 1)},
        {"/dev2/ttyS1", S_IFCHR | 0600, rdev(4, 65)},
        {"/dev2/ktvmap", S_IFCHR | 0666, 0},
    };
    for (const auto& n : nodes) {
        CHECK(stat(n.path, &st) == 0);
        CHECK(st.st_mode == n.mode && st.st_uid == 0 && st.st_gid == 0);
        CHECK(!n.rdev || st.st_rdev == n.rdev);
    }
    // The nodes work.
    char buf[8];
    int fd = open("/dev2/zero", O_RDONLY);
    CHECK(fd >= 0 && read(fd, buf, sizeof buf) == sizeof buf && buf[0] == 0);
    close(fd);
    return 0;
}

int test_fioasync()
{
    int on = 1, off = 0;
    struct {
        const char* path;
        int flags;
        int on_result;
    } const files[] = {
        {"/dev/console", O_RDWR, 0},
        {"/dev/urandom", O_RDONLY, 0},
        {"/plain", O_RDWR | O_CREAT | O_TRUNC, -ENOTTY},
    };
    for (const auto& f : files) {
        int fd = open(f.path, f.flags, 0644);
        CHECK(fd >= 0);
        CHECK(ioctl(fd, FIOASYNC, &on) == f.on_result);
        CHECK(ioctl(fd, FIOASYNC, &off) == 0);
        close(fd);
    }
    return 0;
}

int test_vmalloc_mapping()
{
    constexpr unsigned long PAGE = 4096;
    int fd = open("/dev2/ktvmap", O_RDWR);
    CHECK(fd >= 0);
    // Pages 1 and 2 of the three.
    unsigned char* p = (unsigned char*)mmap(nullptr, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 1);
    CHECK(!mmap_failed(p));
    CHECK(p[0] == 0x22 && p[PAGE - 1] == 0x22 && p[PAGE] == 0x33 && p[2 * PAGE - 1] == 0x33);
    // Stores reach the kernel's area.
    p[PAGE + 5] = 0x5a;
    unsigned char back[3 * PAGE];
    CHECK(read(fd, back, sizeof back) == (int)sizeof back);
    CHECK(back[2 * PAGE + 5] == 0x5a && back[0] == 0x11);
    CHECK(munmap(p, 2 * PAGE) == 0);

    // More than the area holds from the offset, or past its end.
    CHECK(mmap(nullptr, 3 * PAGE, PROT_READ, MAP_SHARED, fd, 1) == (void*)-EINVAL);
    CHECK(mmap(nullptr, PAGE, PROT_READ, MAP_SHARED, fd, 3) == (void*)-EINVAL);
    close(fd);

    // An area not made for user space is not mapped.
    fd = open("/dev2/ktvmap_plain", O_RDWR);
    CHECK(fd >= 0);
    CHECK(mmap(nullptr, PAGE, PROT_READ, MAP_SHARED, fd, 0) == (void*)-EINVAL);
    close(fd);
    return 0;
}

const test_case cases[] = {
    {"sys_kernel", test_sys_kernel},
    {"bdi_class", test_bdi_class},
    {"devtmpfs", test_devtmpfs},
    {"fioasync", test_fioasync},
    {"vmalloc_mapping", test_vmalloc_mapping},
};

}  // namespace

int main(int, char**, char**)
{
    CHECK(mkdir("/sys", 0755) == 0 && mount("sysfs", "/sys", "sysfs") == 0);
    return run_cases("kfiles", cases);
}
