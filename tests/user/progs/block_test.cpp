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

// MIPS o32 system call numbers, which start at 4000. They are spelled out here because the cases
// call the kernel directly through sys().
constexpr long NR_MKDIR = 4039, NR_IOCTL = 4054, NR_PREAD = 4200, NR_IOPRIO_SET = 4314, NR_IOPRIO_GET = 4315;
constexpr int ENOENT = 2, ESRCH = 3, EBUSY = 16, EINVAL = 22;

// Block and loop ioctls.
constexpr unsigned BLKRRPART = 0x2000125f, BLKGETSIZE64 = 0x40041272, BLKPG = 0x20001269, LOOP_SET_FD = 0x4c00,
                   LOOP_CLR_FD = 0x4c01, LOOP_SET_STATUS64 = 0x4c04, LOOP_GET_STATUS64 = 0x4c05;
constexpr unsigned LO_FLAGS_PARTSCAN = 8;
enum { BLKPG_ADD = 1, BLKPG_DEL = 2, BLKPG_RESIZE = 3 };

// Both BLKPG structures go to the kernel as they are, so their layout must match its 32-bit one.
// The assertion below pins the sizes: three ints and a 4-byte pointer make 16, and 8 + 8 + 4 + 64
// + 64 = 148 is padded to 152 by the alignment of the 64-bit members.
struct blkpg_ioctl_arg {
    int op, flags, datalen;
    void* data;
};
struct blkpg_partition {
    long long start, length;
    int pno;
    char devname[64], volname[64];
};
static_assert(sizeof(blkpg_ioctl_arg) == 16 && sizeof(blkpg_partition) == 152);

// Passed to the kernel unchanged in both directions, so the order and width of the members are
// fixed. A layout change trips the 232-byte assertion instead of corrupting the loop status.
struct loop_info64 {
    u64 lo_device, lo_inode, lo_rdevice, lo_offset, lo_sizelimit;
    u32 lo_number, lo_encrypt_type, lo_encrypt_key_size, lo_flags;
    char lo_file_name[64], lo_crypt_name[64];
    unsigned char lo_encrypt_key[32];
    u64 lo_init[2];
};
static_assert(sizeof(loop_info64) == 232);

// Two overloads, for plain values and for pointers. A literal argument has to be written 0L: a
// bare 0 converts equally well to long and to void*, and the call would be ambiguous.
int ioctl(int fd, unsigned cmd, long arg) { return sys(NR_IOCTL, fd, cmd, arg); }
int ioctl(int fd, unsigned cmd, void* arg) { return sys(NR_IOCTL, fd, cmd, (long)arg); }
ssize_t pread(int fd, void* buf, size_t n, long long pos)
{
    // The o32 ABI passes a 64-bit argument in an even-aligned register pair. After fd, buf and n
    // the next slot is an odd one, so a 0 fills it, and the offset follows as low word, then high
    // word, the little-endian order.
    return sys(NR_PREAD, fd, (long)buf, n, 0, (long)(pos & 0xffffffff), (long)(pos >> 32));
}

// Start and length are in bytes, not sectors, so callers multiply by 512. Deleting goes by the
// partition number alone and passes 0 for both. Returns 0 or a negative errno value.
int blkpg(int fd, int op, int pno, long long start, long long length)
{
    blkpg_partition p = {};
    p.start = start;
    p.length = length;
    p.pno = pno;
    blkpg_ioctl_arg a = {op, 0, sizeof p, &p};
    return ioctl(fd, BLKPG, &a);
}
constexpr unsigned S_IFBLK = 0060000;

int mkdir(const char* path, int mode) { return sys(NR_MKDIR, (long)path, mode); }
int mount(const char* src, const char* dir, const char* type)
{
    return sys(nr::mount, (long)src, (long)dir, (long)type, 0, 0);
}

// Returns the length written, or the negative errno value of the open or of the write. Cases
// therefore compare with the string's length for success (3 for "250") and with -EINVAL for a
// refused value.
int put(const char* path, const char* text)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return fd;
    int n = write(fd, text, strlen(text));
    close(fd);
    return n;
}

// Shared by is() and the cases that read files directly. Each is() call overwrites it, so pointers
// into it, such as those from find(), have to be used up before the next read.
char buf[4096];

// The whole content has to match, including the final newline and any padding. A file that cannot
// be read fails without a message; a differing one prints both texts.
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
    // Parsing stops at the colon, so "254:0" gives 254. An unreadable or empty file gives -1,
    // which callers can tell from a real major by testing for a positive value.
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
    // Sizes are in 1 KiB blocks, half the sector count and rounded down: ktdisk2p3 has 1977
    // sectors and is listed as 988. Each disk owns 16 minors, so partition 4 of ktdisk1 is 16 + 4
    // = 20. Gaps such as 4 and 19 are numbers with no partition, and they must stay unused.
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
    // The header, then the test disks after the board's flash devices;
    // ktempty, without capacity, is left out.
    static char expect[2048];
    // n is both the write position and the length so far. Each of the 17 rows takes at most 35
    // characters, so the text stays far below the 2048 bytes.
    int n = 0;
    for (const auto& l : lines)
        n += snprintf(expect + n, sizeof expect - n, "%4d  %7d %10u %s\n", major, l.minor, l.blocks, l.name);
    CHECK(slurp("/proc/partitions", buf, sizeof buf) > 0);
    CHECK(starts_with(buf, "major minor  #blocks  name\n\n"));
    // The newline in the needle keeps the search from stopping at a partition such as ktdisk0p1.
    // The match is at the name, in the last column, so the loop then backs up to the start of that
    // line. The comparison runs to the end of the file, which also proves the order of the rows
    // and that nothing follows ktev0.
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
    // Lines are cut in place by replacing each newline with a zero, so find() and the field count
    // cannot run on into the next line.
    for (char* line = buf; *line;) {
        char* end = line;
        while (*end && *end != '\n')
            end++;
        *end = 0;
        // A field begins where a non-blank follows a blank or the line start, so runs of padding
        // count once. The 14 are major, minor, name and eleven counters.
        int fields = 0;
        bool in_field = false;
        for (char* p = line; *p; p++) {
            if (*p != ' ' && !in_field)
                fields++;
            in_field = *p != ' ';
        }
        CHECK(fields == 14);
        // The alternatives yield a bool, so a line adds at most one. The 18 expected below are the
        // 17 rows of /proc/partitions plus ktempty.
        lines += find(line, " ktdisk") || find(line, " ktev0 ") || find(line, " ktempty ");
        char head[32];
        snprintf(head, sizeof head, "%4d %7d ktdisk0 ", major, 0);
        // The first counter after the name is completed reads, printed without padding. A first
        // digit from 1 to 9 therefore means it is not zero.
        if (starts_with(line, head))
            CHECK(line[strlen(head)] >= '1' && line[strlen(head)] <= '9');
        line = end + 1;
    }
    // A disk without capacity is listed here, though not in /proc/partitions.
    CHECK(lines == 18);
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
    // Eleven columns of eight characters, ten blanks between them and the newline: 88 + 10 + 1 =
    // 99. The length holds as long as no counter needs more than eight digits.
    CHECK(slurp("/sys/block/ktdisk0/ktdisk0p5/stat", buf, sizeof buf) == 99);
    // The write is accepted in full, but the queue raises 2 to its minimum of 4. max_sectors_kb
    // behaves differently: 1000 is above the hardware limit of 127 and is refused outright.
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
    // Changed from its default on purpose, so that the last check can tell a newly made cfq
    // instance from a kept one.
    CHECK(put("/sys/block/ktdisk1/queue/iosched/slice_idle", "0") == 1);
    CHECK(is("/sys/block/ktdisk1/queue/iosched/slice_idle", "0\n"));
    CHECK(put(sched, "noop") == 4);
    CHECK(is(sched, "[noop] cfq \n"));
    // The tunables belong to the scheduler instance. noop has none, so the file is gone until cfq
    // returns.
    CHECK(stat("/sys/block/ktdisk1/queue/iosched/quantum", &st) == -ENOENT);
    CHECK(put(sched, "deadline") == -EINVAL);
    // The trailing newline, as echo would send it, is accepted and counted in the result, hence 4
    // for a three-letter name.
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
    // -1 means that the disk follows the module-wide default, set further down; it is the lowest
    // value accepted, so -2 is refused.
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
    // This mount outlives the child that runs the case. The partition editing, loop and load cases
    // open their devices under /dev2, so this case has to run before them.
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
        // The device number holds the major above the low eight bits and the minor in them, which
        // is enough for the minors below 256 used here.
        CHECK(st.st_rdev == (unsigned)((major << 8) | n.minor));
    }
    stat64 st;
    CHECK(stat("/dev2/ktdisk1p3", &st) == -ENOENT);
    return 0;
}

int test_partition_editing()
{
    int fd = open("/dev2/ktdisk0", O_RDWR);
    CHECK(fd >= 0);
    u64 size = 0;
    CHECK(ioctl(fd, BLKGETSIZE64, &size) == 0 && size == 32768ull * 512);
    CHECK(ioctl(fd, BLKRRPART, 0L) == 0);

    // A partition reads the disk's sectors from its start on.
    int p5 = open("/dev2/ktdisk0p5", O_RDONLY);
    CHECK(p5 >= 0);
    CHECK(ioctl(p5, BLKGETSIZE64, &size) == 0 && size == 1024ull * 512);
    static char a[512], b[512];
    // Sector 1 of the partition must equal sector 8192 + 1 of the disk. Using a sector other than
    // the first shows that the start is added to the offset and does not replace it.
    CHECK(pread(p5, a, 512, 512) == 512 && pread(fd, b, 512, (8192ll + 1) * 512) == 512);
    CHECK(memcmp(a, b, 512) == 0);
    CHECK(ioctl(p5, BLKRRPART, 0L) == -EINVAL);
    // An open partition is neither re-read nor deleted.
    CHECK(ioctl(fd, BLKRRPART, 0L) == -EBUSY);
    CHECK(blkpg(fd, BLKPG_DEL, 5, 0, 0) == -EBUSY);
    close(p5);
    // The reads through the partition count on it.
    CHECK(slurp("/sys/block/ktdisk0/ktdisk0p5/stat", buf, sizeof buf) == 99);
    // The first column is completed reads, eight characters wide, so seven blanks and a 0 would
    // mean that none were counted.
    CHECK(!starts_with(buf, "       0 "));

    // Adding after partition 3 (26624-28671), resizing, deleting.
    CHECK(blkpg(fd, BLKPG_ADD, 9, 28000ll * 512, 512) == -EBUSY);
    CHECK(blkpg(fd, BLKPG_ADD, 9, 28672ll * 512, 1024ll * 512) == 0);
    CHECK(is("/sys/block/ktdisk0/ktdisk0p9/start", "28672\n"));
    stat64 st;
    CHECK(stat("/dev2/ktdisk0p9", &st) == 0);
    // Resizing may change only the length. A start that differs from the present one, even by one
    // sector, is refused; with the same start the size grows from 1024 to 2048 sectors.
    CHECK(blkpg(fd, BLKPG_RESIZE, 9, 28673ll * 512, 2048ll * 512) == -EINVAL);
    CHECK(blkpg(fd, BLKPG_RESIZE, 9, 28672ll * 512, 2048ll * 512) == 0);
    CHECK(is("/sys/block/ktdisk0/ktdisk0p9/size", "2048\n"));
    int p9 = open("/dev2/ktdisk0p9", O_RDONLY);
    CHECK(p9 >= 0 && ioctl(p9, BLKGETSIZE64, &size) == 0 && size == 2048ull * 512);
    // Closed before the deletion, since an open partition is reported busy, as partition 5 showed
    // above.
    close(p9);
    CHECK(blkpg(fd, BLKPG_DEL, 9, 0, 0) == 0);
    CHECK(stat("/sys/block/ktdisk0/ktdisk0p9", &st) == -ENOENT);
    // The partition no longer exists, so the second deletion fails with ENXIO (6).
    CHECK(blkpg(fd, BLKPG_DEL, 9, 0, 0) == -6);
    close(fd);
    return 0;
}

// Copies an image of the archive into tmpfs.
int copy_image(const char* from, const char* to)
{
    int in = open(from, O_RDONLY);
    int out = open(to, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0)
        return -1;
    static char chunk[4096];
    ssize_t n;
    while ((n = read(in, chunk, sizeof chunk)) > 0)
        if (write(out, chunk, n) != n)
            return -1;
    // Only the source is closed. The copy is returned still open for reading and writing, ready to
    // back a loop device, and the caller closes it.
    close(in);
    return out;
}

int test_loop_images()
{
    CHECK(mount("tmpfs", "/tmp", "tmpfs") == 0);
    struct {
        const char* image;
        const char* copy;
        const char* part;
        const char* start;
        long long offset;
        const char* line;
    } const cases[] = {
        {"/images/msdos.img", "/tmp/msdos.img", "loop0p6", "12288\n", 12288ll * 512, "      1024 loop0p6\n"},
        {"/images/gpt.img", "/tmp/gpt.img", "loop0p4", "6144\n", 6144ll * 512, "       256 loop0p4\n"},
        {"/images/mac.img", "/tmp/mac.img", "loop0p2", "64\n", 64ll * 512, "       480 loop0p2\n"},
    };
    for (const auto& c : cases) {
        int bfd = copy_image(c.image, c.copy);
        CHECK(bfd >= 0);
        int fd = open("/dev2/loop0", O_RDWR);
        CHECK(fd >= 0);
        CHECK(ioctl(fd, LOOP_SET_FD, bfd) == 0);
        // The loop device holds its own reference to the backing file, so the descriptor is not
        // needed after LOOP_SET_FD.
        close(bfd);
        loop_info64 info;
        // The current status is read first so that only the scan flag changes; the kernel takes
        // the whole structure back. Setting the flag makes it read the partition table at once,
        // which the checks below rely on.
        CHECK(ioctl(fd, LOOP_GET_STATUS64, &info) == 0);
        info.lo_flags |= LO_FLAGS_PARTSCAN;
        CHECK(ioctl(fd, LOOP_SET_STATUS64, &info) == 0);

        // The table's partitions are devices of their own.
        char path[64];
        snprintf(path, sizeof path, "/sys/block/loop0/%s/start", c.part);
        CHECK(is(path, c.start));
        CHECK(slurp("/proc/partitions", buf, sizeof buf) > 0 && find(buf, c.line));
        snprintf(path, sizeof path, "/dev2/%s", c.part);
        int pfd = open(path, O_RDONLY);
        CHECK(pfd >= 0);
        static char a[512], b[512];
        // The offset is the start file's sector number in bytes, so for loop0p6 both reads should
        // return sector 12288 of the image.
        CHECK(pread(pfd, a, 512, 0) == 512 && pread(fd, b, 512, c.offset) == 512 && memcmp(a, b, 512) == 0);
        close(pfd);

        CHECK(ioctl(fd, LOOP_CLR_FD, 0L) == 0);
        close(fd);
        // Detaching removes the partitions too. The next image reuses loop0, and a leftover entry
        // could be mistaken for one of its own.
        CHECK(slurp("/proc/partitions", buf, sizeof buf) > 0 && !find(buf, " loop0p"));
    }
    return 0;
}

constexpr int O_DIRECT = 0x8000;
constexpr long NR_PWRITE = 4201;

ssize_t pwrite(int fd, const void* buf, size_t n, long long pos)
{
    return sys(NR_PWRITE, fd, (long)buf, n, 0, (long)(pos & 0xffffffff), (long)(pos >> 32));
}

// For less than a second only: everything goes into the nanosecond field, which must stay below
// 1000000000.
void sleep_ms(long ms)
{
    long ts[2] = {0, ms * 1000000};
    sys(nr::nanosleep, (long)ts, 0);
}

// Writes and reads back its own region of the disk with direct I/O, so
// that every transfer reaches the queue, until told to stop; the exit
// status says whether anything failed or came back wrong.
int switch_load_worker(int idx, volatile int* stop)
{
    int fd = open("/dev2/ktdisk2", O_RDWR | O_DIRECT);
    if (fd < 0)
        return 1;
    // One private anonymous mapping holds both buffers. Its page alignment also meets the
    // alignment that direct I/O asks of memory.
    void* mem = mmap(nullptr, 2 * 16384, 3, 0x802, -1, 0);
    if (mmap_failed(mem))
        return 2;
    unsigned char* out = static_cast<unsigned char*>(mem);
    unsigned char* in = out + 16384;
    // Each worker cycles through eight slots of 32 sectors. Worker 0 uses sectors 1024 to 1279 and
    // worker 1 uses 1536 to 1791, so neither can spoil the other's comparison. The writes go to
    // the disk itself and replace what the image had there.
    long long base = (1024 + idx * 512) * 512ll;
    for (int round = 0; !*stop; round++) {
        for (int k = 0; k < 16384; k++)
            out[k] = (unsigned char)(round * 13 + k + idx);
        long long pos = base + (round % 8) * 16384ll;
        if (pwrite(fd, out, 16384, pos) != 16384)
            return 3;
        if (pread(fd, in, 16384, pos) != 16384)
            return 4;
        if (memcmp(in, out, 16384))
            return 5;
        stop[1 + idx] = round + 1;
    }
    close(fd);
    return 0;
}

int test_switch_under_load()
{
    // A page shared with the workers tells them to stop.
    void* shared = mmap(nullptr, 4096, 3, 1 | 0x800, -1, 0);
    CHECK(!mmap_failed(shared));
    volatile int* stop = static_cast<volatile int*>(shared);
    *stop = 0;
    pid_t pids[2];
    for (int i = 0; i < 2; i++) {
        pids[i] = fork();
        // The child has to exit here; returning would let it carry on as a second copy of the
        // test.
        if (pids[i] == 0)
            exit_(switch_load_worker(i, stop));
    }
    const char* sched = "/sys/block/ktdisk2/queue/scheduler";
    for (int i = 0; i < 20; i++) {
        // Even steps select noop and odd ones cfq, so the last step, 19, leaves cfq active for the
        // check after the loop.
        CHECK(put(sched, i % 2 ? "cfq" : "noop") > 0);
        sleep_ms(5);
    }
    CHECK(is(sched, "noop [cfq] \n"));
    // Both kept working while the scheduler changed under them.
    CHECK(stop[1] > 0 && stop[2] > 0);
    *stop = 1;
    for (pid_t pid : pids) {
        int status = -1;
        CHECK(waitpid(pid, &status, 0) == pid);
        CHECK(status == 0);
    }
    // With both workers gone, a count other than zero would mean a request lost in one of the
    // switches.
    CHECK(is("/sys/block/ktdisk2/inflight", "       0        0\n"));
    return 0;
}

int ioprio_set(int which, int who, int prio) { return sys(NR_IOPRIO_SET, which, who, prio); }
int ioprio_get(int which, int who) { return sys(NR_IOPRIO_GET, which, who); }

int test_ioprio()
{
    // Without an I/O context a process reads as level 4 without a class.
    CHECK(ioprio_get(1, 0) == 4);
    // A priority is the class shifted left by 13 plus a level from 0 to 7: 0x4007 is class 2,
    // level 7, while 0x4008 has level 8 and is refused. Class 0 takes no level, so 5 fails, and
    // class 4 (0x8000) does not exist. The last row stays in force and is what the reads below
    // expect.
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
    // Setting the group reaches every member, so the real-time priority is replaced and the most
    // urgent value left is 0x4002.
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
    // The order matters: the listings and default values are checked before later cases edit
    // partitions, attach loop devices and overwrite sectors of ktdisk2.
    static const test_case cases[] = {
        {"proc_partitions", test_proc_partitions},
        {"proc_diskstats", test_proc_diskstats},
        {"disk_files", test_disk_files},
        {"scheduler_switch", test_scheduler_switch},
        {"media_events", test_media_events},
        {"partition_nodes", test_partition_nodes},
        {"ioprio", test_ioprio},
        {"partition_editing", test_partition_editing},
        {"loop_images", test_loop_images},
        {"switch_under_load", test_switch_under_load},
    };
    return run_cases("block", cases);
}
