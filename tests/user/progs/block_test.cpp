// Disks and partitions seen from user space: /proc/partitions,
// /proc/diskstats, the files of disks, partitions and queues under
// /sys/block, switching the I/O scheduler, media-event files and the
// device nodes of partitions.  The RAM test disks ktdisk0 (MSDOS table),
// ktdisk1 (GPT), ktdisk2 (Apple map) and ktev0 (media events) are made by
// the image.  Run as /init; each case runs in a child, and the exit status
// is the number of the first failed case (0: all passed).
#include "../rt/utest.h"

namespace {

using namespace utest;

constexpr long NR_MKDIR = 4039, NR_IOPRIO_SET = 4314, NR_IOPRIO_GET = 4315;
constexpr int ENOENT = 2, ESRCH = 3, EINVAL = 22;
constexpr unsigned S_IFBLK = 0060000;

int mkdir(const char* path, int mode) { return sys(NR_MKDIR, (long)path, mode); }
int mount(const char* src, const char* dir, const char* type)
{
    return sys(nr::mount, (long)src, (long)dir, (long)type, 0, 0);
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

char buf[4096];

bool is(const char* path, const char* expect)
{
    if (slurp(path, buf, sizeof buf) < 0)
        return false;
    if (strcmp(buf, expect)) {
        printf("    %s: \"%s\", expected \"%s\"\n", path, buf, expect);
        return false;
    }
    return true;
}

// The disks' major, from the dev file of ktdisk0 ("<major>:<minor>").
int disk_major()
{
    char dev[32];
    if (slurp("/sys/block/ktdisk0/dev", dev, sizeof dev) <= 0)
        return -1;
    int major = 0;
    for (const char* p = dev; *p >= '0' && *p <= '9'; p++)
        major = major * 10 + (*p - '0');
    return major;
}

bool starts_with(const char* s, const char* prefix) { return !memcmp(s, prefix, strlen(prefix)); }

const char* find(const char* hay, const char* needle)
{
    for (; *hay; hay++)
        if (starts_with(hay, needle))
            return hay;
    return nullptr;
}

int test_proc_partitions()
{
    int major = disk_major();
    CHECK(major > 0);
    struct {
        int minor;
        unsigned blocks;
        const char* name;
    } const lines[] = {
        {0, 16384, "ktdisk0"},    {1, 2048, "ktdisk0p1"},  {2, 1, "ktdisk0p2"},    {3, 1024, "ktdisk0p3"},
        {5, 512, "ktdisk0p5"},    {6, 1024, "ktdisk0p6"},  {7, 768, "ktdisk0p7"},    {16, 4096, "ktdisk1"},
        {17, 1024, "ktdisk1p1"},  {18, 512, "ktdisk1p2"},  {20, 256, "ktdisk1p4"},   {32, 2048, "ktdisk2"},
        {33, 31, "ktdisk2p1"},    {34, 480, "ktdisk2p2"},  {35, 988, "ktdisk2p3"},   {36, 547, "ktdisk2p4"},
        {48, 32, "ktev0"},
    };
    // The header, then the test disks after the board's flash devices.
    static char expect[2048];
    int n = 0;
    for (const auto& l : lines)
        n += snprintf(expect + n, sizeof expect - n, "%4d  %7d %10u %s\n", major, l.minor, l.blocks, l.name);
    CHECK(slurp("/proc/partitions", buf, sizeof buf) > 0);
    CHECK(starts_with(buf, "major minor  #blocks  name\n\n"));
    const char* disks = find(buf, "ktdisk0\n");
    CHECK(disks != nullptr);
    while (disks > buf && disks[-1] != '\n')
        disks--;
    CHECK(strcmp(disks, expect) == 0);
    return 0;
}

int test_proc_diskstats()
{
    CHECK(slurp("/proc/diskstats", buf, sizeof buf) > 0);
    int major = disk_major();
    // One line per disk and partition, 14 fields each; the partition
    // scan's reads count on the disks.
    int lines = 0;
    for (char* line = buf; *line;) {
        char* end = line;
        while (*end && *end != '\n')
            end++;
        *end = 0;
        int fields = 0;
        bool in_field = false;
        for (char* p = line; *p; p++) {
            if (*p != ' ' && !in_field)
                fields++;
            in_field = *p != ' ';
        }
        CHECK(fields == 14);
        lines += find(line, " ktdisk") || find(line, " ktev0 ");
        char head[32];
        snprintf(head, sizeof head, "%4d %7d ktdisk0 ", major, 0);
        if (starts_with(line, head))
            CHECK(line[strlen(head)] >= '1' && line[strlen(head)] <= '9');
        line = end + 1;
    }
    CHECK(lines == 17);
    return 0;
}

int test_disk_files()
{
    struct {
        const char* path;
        const char* value;
    } const files[] = {
        {"/sys/block/ktdisk0/size", "32768\n"},
        {"/sys/block/ktdisk0/range", "16\n"},
        {"/sys/block/ktdisk0/ext_range", "16\n"},
        {"/sys/block/ktdisk0/removable", "0\n"},
        {"/sys/block/ktdisk0/ro", "0\n"},
        {"/sys/block/ktdisk0/capability", "10\n"},
        {"/sys/block/ktdisk0/alignment_offset", "0\n"},
        {"/sys/block/ktdisk0/discard_alignment", "0\n"},
        {"/sys/block/ktdisk0/inflight", "       0        0\n"},
        {"/sys/block/ktdisk0/ktdisk0p5/partition", "5\n"},
        {"/sys/block/ktdisk0/ktdisk0p5/start", "8192\n"},
        {"/sys/block/ktdisk0/ktdisk0p5/size", "1024\n"},
        {"/sys/block/ktdisk0/ktdisk0p5/ro", "0\n"},
        {"/sys/block/ktdisk0/ktdisk0p5/inflight", "       0        0\n"},
        {"/sys/block/ktdisk1/ktdisk1p4/start", "6144\n"},
        {"/sys/block/ktdisk2/ktdisk2p3/size", "1977\n"},
        {"/sys/block/ktdisk0/queue/logical_block_size", "512\n"},
        {"/sys/block/ktdisk0/queue/max_hw_sectors_kb", "127\n"},
        {"/sys/block/ktdisk0/queue/rotational", "1\n"},
        {"/sys/block/ktdisk0/queue/nr_requests", "128\n"},
    };
    for (const auto& f : files)
        CHECK(is(f.path, f.value));
    CHECK(slurp("/sys/block/ktdisk0/ktdisk0p5/stat", buf, sizeof buf) == 99);
    CHECK(put("/sys/block/ktdisk0/queue/nr_requests", "2") == 1);
    CHECK(is("/sys/block/ktdisk0/queue/nr_requests", "4\n"));
    CHECK(put("/sys/block/ktdisk0/queue/max_sectors_kb", "1000") == -EINVAL);
    return 0;
}

int test_scheduler_switch()
{
    const char* sched = "/sys/block/ktdisk1/queue/scheduler";
    stat64 st;
    CHECK(is(sched, "noop [cfq] \n"));
    CHECK(is("/sys/block/ktdisk1/queue/iosched/quantum", "8\n"));
    CHECK(is("/sys/block/ktdisk1/queue/iosched/slice_idle", "8\n"));
    CHECK(put("/sys/block/ktdisk1/queue/iosched/slice_idle", "0") == 1);
    CHECK(is("/sys/block/ktdisk1/queue/iosched/slice_idle", "0\n"));
    CHECK(put(sched, "noop") == 4);
    CHECK(is(sched, "[noop] cfq \n"));
    CHECK(stat("/sys/block/ktdisk1/queue/iosched/quantum", &st) == -ENOENT);
    CHECK(put(sched, "deadline") == -EINVAL);
    CHECK(put(sched, "cfq\n") == 4);
    CHECK(is(sched, "noop [cfq] \n"));
    // A new instance starts from the defaults.
    CHECK(is("/sys/block/ktdisk1/queue/iosched/slice_idle", "8\n"));
    return 0;
}

int test_media_events()
{
    CHECK(is("/sys/block/ktev0/events", "media_change\n"));
    CHECK(is("/sys/block/ktev0/events_async", ""));
    CHECK(is("/sys/block/ktev0/events_poll_msecs", "-1\n"));
    CHECK(put("/sys/block/ktev0/events_poll_msecs", "-2") == -EINVAL);
    CHECK(put("/sys/block/ktev0/events_poll_msecs", "250") == 3);
    CHECK(is("/sys/block/ktev0/events_poll_msecs", "250\n"));
    stat64 st;
    CHECK(stat("/sys/block/ktdisk0/events", &st) == -ENOENT);
    const char* dfl = "/sys/module/block/parameters/events_dfl_poll_msecs";
    CHECK(is(dfl, "0\n"));
    CHECK(put(dfl, "100") == 3);
    CHECK(is(dfl, "100\n"));
    return 0;
}

int test_partition_nodes()
{
    CHECK(mkdir("/dev2", 0755) == 0 && mount("devtmpfs", "/dev2", "devtmpfs") == 0);
    int major = disk_major();
    struct {
        const char* path;
        int minor;
    } const nodes[] = {{"/dev2/ktdisk0", 0}, {"/dev2/ktdisk0p5", 5}, {"/dev2/ktdisk1p4", 20}, {"/dev2/ktdisk2p1", 33}};
    for (const auto& n : nodes) {
        stat64 st;
        CHECK(stat(n.path, &st) == 0);
        CHECK((st.st_mode & S_IFMT) == S_IFBLK);
        CHECK(st.st_rdev == (unsigned)((major << 8) | n.minor));
    }
    stat64 st;
    CHECK(stat("/dev2/ktdisk1p3", &st) == -ENOENT);
    return 0;
}

int ioprio_set(int which, int who, int prio) { return sys(NR_IOPRIO_SET, which, who, prio); }
int ioprio_get(int which, int who) { return sys(NR_IOPRIO_GET, which, who); }

int test_ioprio()
{
    // Without an I/O context a process reads as level 4 without a class.
    CHECK(ioprio_get(1, 0) == 4);
    struct {
        int which, who, prio, result;
    } const sets[] = {
        {1, 0, 0x4007, 0},       {1, 0, 0x4008, -EINVAL}, {1, 0, 0, 0},       {1, 0, 5, -EINVAL},
        {1, 0, 0x6005, 0},       {1, 0, 0x8000, -EINVAL}, {1, 0, -1, -EINVAL}, {3, -1, 0x4000, -ESRCH},
        {4, 0, 0x4000, -EINVAL}, {1, 99999, 0x4000, -ESRCH}, {1, 0, 0x2003, 0},
    };
    for (const auto& s : sets)
        CHECK(ioprio_set(s.which, s.who, s.prio) == s.result);
    CHECK(ioprio_get(1, 0) == 0x2003);
    CHECK(ioprio_get(1, getpid()) == 0x2003);
    CHECK(ioprio_get(5, 0) == -EINVAL);
    // The group reads as its most urgent member: this real-time process.
    CHECK(ioprio_get(2, 0) == 0x2003);
    CHECK(ioprio_set(2, 0, 0x4002) == 0);
    CHECK(ioprio_get(2, 0) == 0x4002);
    CHECK(ioprio_get(3, 0) >= 0);
    CHECK(ioprio_get(3, 4242) == -ESRCH);
    return 0;
}

}  // namespace

int main(int, char**, char**)
{
    CHECK(mount("proc", "/proc", "proc") == 0);
    CHECK(mount("sysfs", "/sys", "sysfs") == 0);
    static const test_case cases[] = {
        {"proc_partitions", test_proc_partitions},
        {"proc_diskstats", test_proc_diskstats},
        {"disk_files", test_disk_files},
        {"scheduler_switch", test_scheduler_switch},
        {"media_events", test_media_events},
        {"partition_nodes", test_partition_nodes},
        {"ioprio", test_ioprio},
    };
    return run_cases("block", cases);
}
