// A write-out that fails must reach every descriptor that was open when
// it failed, once, whichever call met it (syncerrorscheck.py boots this
// for a volume and one or two rows).  The host's order line at boot names
// the volume and the rows: "KIND OPTIONS ROW[,ROW]", KIND one of ext4,
// ext4-nj (no journal), vfat, hfsplus, hfs (mounted with OPTIONS, "-" for
// none), raw (the disk itself), loop (a loop device over a file of an
// ext4 volume without a journal on the disk) and ubifs (ubi0:data, one
// row).  The first row runs on /dev/sda, the second, after it, on its own
// disk /dev/sdb, whose writes never failed; where only the data's request
// fails (the volume goes on), the order may name more rows, each on a
// file of its own, every other one on each disk.  F gets 4096 bytes, synced,
// through fd1 (fd2 is open too); then the console shows byte 1 (sda) or 2
// (sdb), at which the host's script fails every write of that disk and
// answers;
// 200 KiB more go to F through fd1, and the row's calls run, each with
// its result on the second serial port (the kernel's reports of the
// failing disk fill the console meanwhile).  The host checks afterwards
// that the disk holds the first 4096 bytes and nothing of the rest.
// A fourth word "data" fails only the next write command of each kind
// (the data's, one request): the volume goes on, and every cell is
// exact.  Row "metadata" writes no data: it changes the file's mode, and
// the failed metadata write must reach both descriptors; row "grow" grows
// the file with ftruncate on a volume mounted sync (FAT writes the
// zeroes and waits).  Row "unheard-first" writes no tail at first: it
// rewrites the first 4096 bytes in place and only starts their write-out,
// which fails with nobody told (the host fails the next short write), and
// the host fails the next long write when the board writes the disk's
// byte again; then the tail, whose failure the journal's commit must hear
// although the file held the same error unheard.
//
// A fourth word "flush" runs the table against the disk's cache instead:
// every row on a volume of its own (the Kth of the order on partition
// K / 2 + 1 of disk K % 2; raw, the partition itself; mtdblock,
// /dev/mtdblock0 over the NAND, one row), all set up and synced first.
// Rows marked "k" ("3k") run next with flushes working, up to their first
// call that is no close: it must succeed, and the host finds what it
// covered on the disk after the cut.
// Then the rows that heal ("syncfs-healed") name their disk's byte (1 or
// 2), at which the script refuses that disk's next flush alone: the call
// that met it and every descriptor it covered fail once, the later calls
// succeed (a journal stops: they fail).
// Then the board shows byte 3, at which the host's script makes both
// disks refuse every FLUSH CACHE; the other rows run, and every call that
// asks the disk to keep what it holds must fail.  At byte 4 the script
// arms a power cut that loses the disks' caches, and a write meets it: the
// host reads every volume back (the rows that refused must still hold
// what was synced before).  No flush is left to the later rows that could
// cover an earlier row's: the working rows' are on two disks, sync(2)'s
// first, and the refused ones keep nothing.
//
// KIND ext4-refused is an ext4 volume whose only group the allocator
// refuses (a free block's bitmap bit set behind its back): no disk fault,
// no first 4096 bytes, and writeback drops the 200 KiB it cannot place;
// every cell that hears must say -ENOSPC, and the host finds F empty.
//
// A cell that "hears" must fail (the volume's error), one that does not
// must return 0.  Where the volume stops (ext4 with a journal aborts it,
// UBIFS turns read-only) every later fsync fails; FAT keeps the table and
// entry blocks that failed and every fsync writes them again, so every
// fsync fails while the disk does: range syncs, which write data alone,
// still follow the table there.  HFS+ and HFS keep the trees a failed
// commit could not write dirty, and every fsync's commit writes them again.
#include "../rt/fsutil.h"

namespace {

using namespace fsutil;

constexpr long NR_FSYNC = 4118, NR_FDATASYNC = 4152, NR_SYNC = 4036, NR_SYNCFS = 4342, NR_MSYNC = 4144,
               NR_PWRITE64 = 4201, NR_NANOSLEEP = 4166, NR_SYNC_FILE_RANGE = 4305, NR_FTRUNCATE = 4093,
               NR_SCHED_SETAFFINITY = 4239, NR_FCHMOD = 4094;
constexpr int MS_SYNC = 4, EROFS = 30;
constexpr unsigned long MS_SYNCHRONOUS = 16;
constexpr unsigned RANGE_WRITE = 2, RANGE_ALL = 1 | RANGE_WRITE | 4;  // wait before, write, wait after
constexpr int HEAD = 4096, TAIL = 200 * 1024, BACKING = 1024 * 1024;
constexpr int PAIR_ROUNDS = 12;
constexpr long PAIR_SPINS = 3000;

enum class call {
    fsync,
    fdatasync,
    syncfs,
    sync,
    range,
    msync,
    close,
    open,
    idle,
    pair,
    chmod,
    grow,
    umount,
    rewrite,  // the first 4096 bytes again, in place
    start,    // sync_file_range's write alone, and a wait for its end
    arm,      // the disk's byte again: the host arms the next fault
    tail,     // the 200 KiB after the first 4096 bytes
};
// refused: the disk refuses every flush; kept: its flushes work and
// every call must succeed.
enum class volume_rule { once, stops, retries, refused, kept };

struct volume {
    volume_rule rule;
    bool device_node;   // raw, loop
    bool range_misses;  // a range sync writes to a cache above the disk
    bool flush_writes;  // the device's flush writes that cache out (a loop device)
    int error;          // the one error a failing call must return, or 0
};

struct step {
    call what;
    int fd;      // 1..4
    bool hears;  // the call must report the failure
};

struct row {
    const char* name;
    step steps[8];
    bool no_tail = false;  // the 200 KiB are not written
    bool heals = false;    // flush: only the next flush is refused, then they work
};

constexpr bool H = true, Z = false;
// The cells of the table and their kin: each first call, then the
// other descriptor and the caller again.
constexpr row rows[] = {
    {"fsync", {{call::fsync, 1, H}, {call::fsync, 2, H}, {call::fsync, 1, Z}, {call::fsync, 2, Z}}},
    {"fdatasync", {{call::fdatasync, 2, H}, {call::fsync, 1, H}, {call::fsync, 2, Z}, {call::fdatasync, 2, Z}}},
    {"syncfs", {{call::syncfs, 1, H}, {call::fsync, 1, H}, {call::fsync, 2, H}, {call::fsync, 1, Z}}},
    {"sync", {{call::sync, 0, Z}, {call::fsync, 1, H}, {call::fsync, 2, H}, {call::fsync, 1, Z}}},
    // Data alone, through both descriptors.
    {"sync_file_range", {{call::range, 1, H}, {call::range, 2, H}, {call::range, 1, Z}, {call::range, 2, Z}}},
    {"msync", {{call::msync, 1, H}, {call::msync, 1, Z}, {call::fsync, 2, H}, {call::fsync, 2, Z}}},
    {"close", {{call::close, 1, Z}, {call::fsync, 2, H}, {call::fsync, 2, Z}, {call::open, 3, Z}, {call::fsync, 3, Z}}},
    // Opened after sync(2): nobody heard the error yet.
    {"opened-later",
     {{call::sync, 0, Z},
      {call::open, 3, Z},
      {call::fsync, 3, H},
      {call::fsync, 1, H},
      {call::fsync, 3, Z},
      {call::fsync, 2, H},
      {call::open, 4, Z},
      {call::fsync, 4, Z}}},
    // The flusher meets the error with nobody calling.
    {"flusher", {{call::idle, 0, Z}, {call::open, 3, Z}, {call::fsync, 3, H}, {call::fsync, 1, H}, {call::fsync, 2, H}}},
    // Every descriptor closed (a block device's last close writes it out).
    {"last-close", {{call::close, 1, Z}, {call::close, 2, Z}, {call::open, 3, Z}, {call::fsync, 3, H}, {call::fsync, 3, Z}}},
    // fd1's fsync on this CPU while the other CPU fsyncs fd2, each start
    // a little later than the last: whichever writes the pages, both hear.
    {"both-cpus", {{call::pair, 1, H}, {call::fsync, 1, Z}, {call::fsync, 2, Z}}},
    // A metadata block's write fails, met by sync(2) alone.
    {"metadata",
     {{call::chmod, 1, Z}, {call::sync, 0, Z}, {call::fsync, 1, H}, {call::fsync, 2, H}, {call::fsync, 1, Z}},
     true},
    {"grow", {{call::grow, 1, H}, {call::fsync, 1, H}, {call::fsync, 2, H}, {call::fsync, 1, Z}}, true},
    // The volume goes with the file written: only the unmount's writes and
    // flushes put it on the disk.
    {"unmount", {{call::close, 1, Z}, {call::close, 2, Z}, {call::umount, 0, Z}}},
    // Nothing written since the volume was synced: the unmount writes
    // back what its journal holds, and must leave the log to say it.
    {"unmount-synced", {{call::close, 1, Z}, {call::close, 2, Z}, {call::umount, 0, Z}}, true},
    // The commit's check of the ordered data, the file holding the same
    // error unheard from before (the journal stops at what it hears).
    {"unheard-first",
     {{call::rewrite, 1, Z},
      {call::start, 1, Z},
      {call::arm, 0, Z},
      {call::tail, 1, Z},
      {call::fsync, 1, H},
      {call::fsync, 2, H},
      {call::fsync, 1, Z}},
     true},
    // Rewritten in place (no growth flushes the file's own mapping), one
    // flush refused: syncfs hears it, and so does every descriptor's next
    // fsync, although nothing is left dirty for it to write.
    {"syncfs-healed",
     {{call::arm, 0, Z},
      {call::rewrite, 1, Z},
      {call::syncfs, 1, H},
      {call::fsync, 1, H},
      {call::fsync, 2, H},
      {call::fsync, 1, Z},
      {call::fsync, 2, Z}},
     true,
     true},
};

int results = -1;

// A line on the second serial port.
__attribute__((format(printf, 1, 2))) void say(const char* fmt, ...)
{
    static char line[160];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    write(results, line, n < (int)sizeof line ? n : (int)sizeof line - 1);
}

int sleep_ms(int ms)
{
    long ts[2] = {ms / 1000, (ms % 1000) * 1000000L};
    return sys(NR_NANOSLEEP, (long)ts, 0);
}

int pwrite_pattern(int fd, int from, int len, int seed)
{
    static unsigned char buf[4096];
    for (int done = 0; done < len;) {
        int n = len - done < (int)sizeof buf ? len - done : (int)sizeof buf;
        for (int k = 0; k < n; k++)
            buf[k] = pattern_byte(from + done + k, seed);
        int got = sys(NR_PWRITE64, fd, (long)buf, n, 0, from + done, 0);
        if (got != n)
            return got < 0 ? got : -1;
        done += n;
    }
    return 0;
}

struct order {
    char kind[16];
    char options[48];
    int rows[16];
    bool kept[16];  // flush: the row runs with flushes working
    int nrows;
    bool data_only;  // the fault hits the data's write alone
    bool flush;      // the disks' caches: flushes kept, then refused, then a cut
};

const char* word(const char* p, char* out, int size)
{
    while (*p == ' ' || *p == '\r')
        p++;
    int k = 0;
    while (*p && *p != ' ' && k < size - 1)
        out[k++] = *p++;
    out[k] = 0;
    return p;
}

bool is(const char* a, const char* b) { return strcmp(a, b) == 0; }

order read_order()
{
    static char line[96];
    printf("sync-errors: order?\n");
    read_line(line, sizeof line);
    order o{};
    const char* p = line;
    p = word(p, o.kind, sizeof o.kind);
    p = word(p, o.options, sizeof o.options);
    while (*p == ' ')
        p++;
    while (o.nrows < 16 && *p >= '0' && *p <= '9') {
        int& row = o.rows[o.nrows++];
        while (*p >= '0' && *p <= '9')
            row = row * 10 + (*p++ - '0');
        if (*p == 'k')
            o.kept[o.nrows - 1] = *p++ == 'k';
        if (*p == ',')
            p++;
    }
    char scope[8];
    word(p, scope, sizeof scope);
    o.data_only = is(scope, "data");
    o.flush = is(scope, "flush");
    return o;
}

// The disk a row runs on, by its place in the order.
struct disk {
    char dev[24];   // /dev/sda, or a partition of it
    char name[8];   // sda
    char mnt[16];
    char backing[32];  // the loop device's backing file
    int loop;
    char dev_loop[16];
    int byte;  // the console byte at which its faults are armed
};

disk disk_of(const order& o, int k)
{
    disk d{};
    char letter = (char)('a' + k % 2);
    snprintf(d.name, sizeof d.name, "sd%c", letter);
    d.byte = 1 + k % 2;
    if (!o.flush) {
        snprintf(d.dev, sizeof d.dev, "/dev/sd%c", letter);
        snprintf(d.mnt, sizeof d.mnt, k % 2 ? "/mnt1" : "/mnt");
        d.loop = k % 2;
    } else {
        if (is(o.kind, "mtdblock"))
            snprintf(d.dev, sizeof d.dev, "/dev/mtdblock0");
        else
            snprintf(d.dev, sizeof d.dev, "/dev/sd%c%d", letter, k / 2 + 1);
        snprintf(d.mnt, sizeof d.mnt, "/m%d", k);
        d.loop = k;
    }
    snprintf(d.backing, sizeof d.backing, "%s/backing", d.mnt);
    snprintf(d.dev_loop, sizeof d.dev_loop, "/dev/loop%d", d.loop);
    return d;
}

// Mounts the volume and names the file the row works on: fK for the
// order's Kth row (a disk whose faults end with the data's request runs
// every other row of a boot), in `file`.
int set_up(const order& o, const disk& d, int k, char (&file)[32], const char** path, volume* v)
{
    snprintf(file, sizeof file, "%s/f%d", d.mnt, k);
    const char* options = is(o.options, "-") ? nullptr : o.options;
    // "sync" is the mount's flag, not the filesystem's option.
    unsigned long flags = 0;
    if (options && is(options, "sync")) {
        flags = MS_SYNCHRONOUS;
        options = nullptr;
    }
    v->rule = volume_rule::once;
    v->device_node = is(o.kind, "raw") || is(o.kind, "loop") || is(o.kind, "mtdblock");
    v->range_misses = is(o.kind, "loop") || (options && strstr(options, "data=journal"));
    v->flush_writes = is(o.kind, "loop");
    // After its one refused flush a journal stops.
    if (o.flush)
        v->rule = o.kept[k]                ? volume_rule::kept
                  : !rows[o.rows[k]].heals ? volume_rule::refused
                  : is(o.kind, "ext4")     ? volume_rule::stops
                                           : volume_rule::once;
    if (is(o.kind, "raw") || is(o.kind, "mtdblock")) {
        *path = d.dev;
        return 0;
    }
    CHECK(mkdir(d.mnt) == 0 || (k >= 2 && !o.flush));
    if (is(o.kind, "ubifs")) {
        v->rule = volume_rule::stops;
        CHECK(mount("ubi0:data", d.mnt, "ubifs", 0, options) == 0);
        *path = file;
        return 0;
    }
    if (is(o.kind, "ext4-refused"))
        v->error = -ENOSPC;
    const char* type = is(o.kind, "loop") || is(o.kind, "ext4-nj") || v->error ? "ext4" : o.kind;
    CHECK(mount(d.dev, d.mnt, type, flags, options) == 0);
    if (o.flush)
        ;
    else if (is(o.kind, "vfat") || is(o.kind, "hfsplus") || is(o.kind, "hfs"))
        v->rule = volume_rule::retries;
    else if (is(o.kind, "ext4"))
        v->rule = volume_rule::stops;
    // Only the data's write failed: nothing stops, nothing is kept, but
    // for a journal told to stop at a data error.
    if (o.data_only)
        v->rule = options && strstr(options, "data_err=abort") ? volume_rule::stops : volume_rule::once;
    if (!is(o.kind, "loop")) {
        *path = file;
        return 0;
    }
    // The loop device's writes stay in the backing file's cache until its
    // flush: that is where they fail.
    int bfd = open(d.backing, O_RDWR | O_CREAT | O_TRUNC, 0600);
    CHECK(bfd >= 0 && sys(NR_FTRUNCATE, bfd, BACKING) == 0 && pwrite_pattern(bfd, 0, BACKING, 0) == 0);
    CHECK(sys(NR_FSYNC, bfd) == 0 && close(bfd) == 0);
    char dev[16];
    CHECK(attach(d.loop, d.backing, dev, sizeof dev) == 0);
    *path = d.dev_loop;
    return 0;
}

const char* name_of(call c)
{
    constexpr const char* names[] = {"fsync",  "fdatasync", "syncfs", "sync",   "sync_file_range",
                                     "msync",  "close",     "open",   "idle",   "pair",
                                     "fchmod", "ftruncate", "umount", "pwrite", "start",
                                     "arm",    "pwrite"};
    static_assert(sizeof names / sizeof names[0] == (int)call::tail + 1);
    return names[(int)c];
}

// The host arms faults when the console shows the one byte, which no
// kernel line can break into, and answers.  What the second serial port
// was given leaves it first, so that a cut the faults bring finds it said
// (TCSBRK with an argument drains the output and sends no break).
int arm(int byte)
{
    static char armed[16];
    constexpr unsigned TCSBRK = 0x5405;
    CHECK(sys(NR_IOCTL, results, TCSBRK, 1) == 0);
    char c = (char)byte;
    CHECK(write(1, &c, 1) == 1);
    read_line(armed, sizeof armed);
    return 0;
}

// The disk's byte: the host arms its next faults (each time the board
// names the disk, the next of the row's), and the console's line after
// the answer marks where they begin.
int fail_now(const disk& d)
{
    CHECK(arm(d.byte) == 0);
    printf("sync-errors: fail now on %s\n", d.name);
    return sleep_ms(100);
}

// The call's result.
int run_step(const step& s, int* fds, const char* path, void* map, const disk& d)
{
    int fd = fds[s.fd];
    switch (s.what) {
    case call::umount:
        return umount(d.mnt);
    case call::fsync:
        return sys(NR_FSYNC, fd);
    case call::fdatasync:
        return sys(NR_FDATASYNC, fd);
    case call::syncfs:
        return sys(NR_SYNCFS, fd);
    case call::sync:
        return sys(NR_SYNC);
    case call::range:
        // The 64-bit offset and length start on an even register.
        return sys(NR_SYNC_FILE_RANGE, fd, 0, 0, 0, 0, 0, RANGE_ALL);
    case call::msync:
        return sys(NR_MSYNC, (long)map, HEAD + TAIL, MS_SYNC);
    case call::close:
        fds[s.fd] = -1;
        return close(fd);
    case call::open:
        // A volume that turned read-only is opened for reading.
        fds[s.fd] = open(path, O_RDWR);
        if (fds[s.fd] == -EROFS)
            fds[s.fd] = open(path, O_RDONLY);
        return fds[s.fd] < 0 ? fds[s.fd] : 0;
    case call::idle:
    {
        // Dirty data expires after a second, and the flusher, due within
        // its 5 s turn, then looks every second: 8 s idle are past both
        // (the defaults would take 35 s).  The host finds the flusher's
        // failed writes on the console before the line.
        // The defaults come back after, for a row that follows.
        static char expire[16], period[16];
        if (utest::slurp("/proc/sys/vm/dirty_expire_centisecs", expire, sizeof expire) <= 0 ||
            utest::slurp("/proc/sys/vm/dirty_writeback_centisecs", period, sizeof period) <= 0 ||
            utest::write_text("/proc/sys/vm/dirty_expire_centisecs", "100") != 3 ||
            utest::write_text("/proc/sys/vm/dirty_writeback_centisecs", "100") != 3)
            return -1;
        int slept = sleep_ms(8000);
        printf("sync-errors: idle over\n");
        if (utest::write_text("/proc/sys/vm/dirty_expire_centisecs", expire) <= 0 ||
            utest::write_text("/proc/sys/vm/dirty_writeback_centisecs", period) <= 0)
            return -1;
        return slept;
    }
    case call::pair:
        break;  // run_row runs it: two results
    case call::chmod:
        return sys(NR_FCHMOD, fd, 0444);
    case call::grow:
        return sys(NR_FTRUNCATE, fd, HEAD + TAIL);
    case call::rewrite:
        return pwrite_pattern(fd, 0, HEAD, 5);
    case call::start:
    {
        // The write-out ends, its retries failed, well within the wait.
        int got = sys(NR_SYNC_FILE_RANGE, fd, 0, 0, 0, 0, 0, RANGE_WRITE);
        int slept = sleep_ms(2000);
        return got ? got : slept;
    }
    case call::arm:
        return fail_now(d);
    case call::tail:
        return pwrite_pattern(fd, HEAD, TAIL, 2);
    }
    return -1;
}

bool pin_to(int cpu)
{
    unsigned long mask = 1UL << cpu;
    return sys(NR_SCHED_SETAFFINITY, 0, sizeof mask, (long)&mask) == 0;
}

// fsync(fd1) on CPU 0 while a process on CPU 1 fsyncs fd2, its start
// delayed by `spins` turns of a loop; the other's result in *there.
int fsync_on_both_cpus(int fd1, int fd2, long spins, int* there)
{
    static volatile int* shared;  // [0] ready, [1] go, [2] the other's result
    if (!shared) {
        void* area = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        CHECK(!mmap_failed(area));
        shared = static_cast<volatile int*>(area);
    }
    shared[0] = 0;
    shared[1] = 0;
    shared[2] = -1000;
    CHECK(pin_to(0));
    pid_t pid = fork();
    if (pid == 0) {
        if (!pin_to(1))
            exit_(1);
        shared[0] = 1;
        while (!shared[1])
            ;
        for (long k = 0; k < spins; k++)
            asm volatile("");
        shared[2] = sys(NR_FSYNC, fd2);
        exit_(0);
    }
    CHECK(pid > 0);
    while (!shared[0])
        ;
    shared[1] = 1;
    int here = sys(NR_FSYNC, fd1);
    int status = -1;
    CHECK(waitpid(pid, &status, 0) == pid && status == 0);
    *there = shared[2];
    return here;
}

enum class want { fail, succeed, any };

want expected(const step& s, const volume& v)
{
    if (v.rule == volume_rule::kept)
        return want::succeed;
    if (v.rule == volume_rule::refused) {
        switch (s.what) {
        case call::open:
        case call::idle:
        case call::chmod:
        case call::rewrite:
        case call::arm:
        case call::tail:
            return want::succeed;
        // Neither asks the disk to keep anything (the unmount cannot say
        // it failed: the volume is gone), nor does a device node's syncfs.
        case call::close:
        case call::umount:
        case call::range:
        case call::start:
            return want::any;
        case call::syncfs:
            return v.device_node ? want::any : want::fail;
        default:
            return want::fail;
        }
    }
    switch (s.what) {
    case call::sync:
        // sync(2) says whether every device kept what it wrote: the loop
        // device's flush is its backing file's failed write-out.
        return v.flush_writes ? want::fail : want::succeed;
    case call::open:
    case call::idle:
    case call::chmod:
    case call::rewrite:
    case call::start:
    case call::arm:
    case call::tail:
        return want::succeed;
    case call::close:
        // FAT's close says whether the entry took the file's new size.
        return v.rule == volume_rule::once ? want::succeed : want::any;
    case call::range:
        // A range sync writes the data alone, and only to the next cache
        // down: the journal (data=journal) or the backing file's (a loop
        // device) hears nothing then.  A stopped volume may refuse the
        // pages it keeps.
        if (v.range_misses || (v.rule == volume_rule::stops && !s.hears))
            return want::any;
        return s.hears ? want::fail : want::succeed;
    case call::syncfs:
        // A device node's filesystem is the one the node lives on.
        if (v.device_node)
            return want::any;
        break;
    default:
        break;
    }
    if (v.rule != volume_rule::once)
        return want::fail;
    return s.hears ? want::fail : want::succeed;
}

// The failing disk falls silent before the next row: its volume goes,
// so that no report of its writes breaks into the next row's console
// line, and no later sync(2) or flusher meets it.
int put_away(const order& o, const disk& d, int* fds, void* map)
{
    if (map)
        munmap(map, HEAD + TAIL);
    for (int k = 1; k < 5; k++)
        if (fds[k] >= 0)
            close(fds[k]);
    if (is(o.kind, "loop")) {
        int fd = open(d.dev_loop, O_RDWR);
        if (fd >= 0) {
            sys(NR_IOCTL, fd, LOOP_CLR_FD, 0);
            close(fd);
        }
    }
    // A volume left mounted would hand its superblock, and the errors it
    // holds, to the next row on this disk.
    if (!is(o.kind, "raw"))
        CHECK(umount(d.mnt) == 0);
    sleep_ms(500);
    return 0;
}

// A row's volume, its descriptors and the file they name.
struct slot {
    disk d;
    char file[32];
    const char* path;
    volume v;
    int fds[5];
    void* map;
};

// Mounts the row's volume, opens the file twice and gives it its first
// 4096 bytes, synced.
int prepare(const order& o, int k, slot* sl)
{
    sl->d = disk_of(o, k);
    sl->v = {};
    sl->map = nullptr;
    for (int& fd : sl->fds)
        fd = -1;
    if (set_up(o, sl->d, k, sl->file, &sl->path, &sl->v))
        return 1;
    const row& r = rows[o.rows[k]];
    int* fds = sl->fds;
    fds[1] = open(sl->path, O_RDWR | O_CREAT, 0644);
    fds[2] = open(sl->path, O_RDWR);
    CHECK(fds[1] >= 0 && fds[2] >= 0);
    CHECK(sl->v.error || (pwrite_pattern(fds[1], 0, HEAD, 1) == 0 && sys(NR_FSYNC, fds[1]) == 0));
    if (r.steps[0].what == call::msync) {
        sl->map = mmap(nullptr, HEAD + TAIL, PROT_READ | PROT_WRITE, MAP_SHARED, fds[1], 0);
        CHECK(!mmap_failed(sl->map));
    }
    return 0;
}

// The 200 KiB after the first 4096 bytes, then the row's calls, each
// result checked; the number of cells that did not say what they must.
int run_calls(const order& o, int k, slot* sl)
{
    const row& r = rows[o.rows[k]];
    const volume& v = sl->v;
    int* fds = sl->fds;
    CHECK(r.no_tail || pwrite_pattern(fds[1], HEAD, TAIL, 2) == 0);
    if (sl->map)
        static_cast<unsigned char*>(sl->map)[HEAD + 100] = pattern_byte(HEAD + 100, 2);

    int failed = 0;
    constexpr const char* says[] = {"must fail", "must succeed", "not checked"};
    auto check = [&](const step& s, int got, const char* where) {
        want w = expected(s, v);
        bool ok = w == want::any || (w == want::fail ? got < 0 && (!v.error || got == v.error) : got == 0);
        say("sync-errors: %s(fd%d)%s = %d (%s)%s\n", name_of(s.what), s.fd, where, got, says[(int)w],
            ok ? "" : " MISMATCH");
        failed += !ok;
    };
    for (const step& s : r.steps) {
        // The first empty step ends the row: the calls without a
        // descriptor name none.
        if (s.fd == 0 && s.what != call::sync && s.what != call::idle && s.what != call::umount &&
            s.what != call::arm)
            break;
        if (s.what != call::pair) {
            check(s, run_step(s, fds, sl->path, sl->map, sl->d), "");
            // With flushes working only the row's first call keeps what it
            // covers: a later one would flush it too.
            if (v.rule == volume_rule::kept && s.what != call::close && s.what != call::open)
                break;
            continue;
        }
        // Each round fails anew where the volume goes on (the refused group
        // leaves no room for another round): the later start meets the
        // first one's write-out at another point.
        int rounds = v.rule == volume_rule::once && !v.error && !o.data_only ? PAIR_ROUNDS : 1;
        for (int round = 0; round < rounds; round++) {
            CHECK(round == 0 || pwrite_pattern(fds[1], HEAD, TAIL, 3 + round) == 0);
            int there = 0, here = fsync_on_both_cpus(fds[1], fds[2], round * PAIR_SPINS, &there);
            char where[32];
            snprintf(where, sizeof where, " round %d here", round);
            check(s, here, where);
            snprintf(where, sizeof where, " round %d, fd2 there", round);
            check(s, there, where);
        }
    }
    say("sync-errors: %s %s %s %s\n", o.kind, o.options, r.name, failed ? "FAILED" : "ok");
    return failed;
}

int run_row(const order& o, int k, bool last)
{
    static slot sl;
    if (prepare(o, k, &sl))
        return 1;
    // Nothing of the set-up is left for the failing disk.
    sys(NR_SYNC);
    sleep_ms(200);
    CHECK(fail_now(sl.d) == 0);
    int failed = run_calls(o, k, &sl);
    if (!last && put_away(o, sl.d, sl.fds, sl.map) != 0) {
        say("sync-errors: %s %s %s: its volume did not go\n", o.kind, o.options, rows[o.rows[k]].name);
        failed = 1;
    }
    return failed;
}

// Every row set up and synced; the working rows; then the disks refuse
// to flush and the other rows run; then the power is cut.  The board
// does not come back from the cut's write.
int run_flush_table(const order& o)
{
    static slot slots[16];
    // No sync(2) after: each fsync made its bytes durable, and a journal
    // keeps them in its log until a checkpoint writes them in place, which
    // the refused flushes must not let end.
    for (int k = 0; k < o.nrows; k++)
        if (prepare(o, k, &slots[k]))
            return 1;
    int failed = 0;
    for (int k = 0; k < o.nrows; k++)
        if (o.kept[k])
            failed += run_calls(o, k, &slots[k]);
    for (int k = 0; k < o.nrows; k++)
        if (!o.kept[k] && rows[o.rows[k]].heals)
            failed += run_calls(o, k, &slots[k]);
    CHECK(arm(3) == 0);
    printf("sync-errors: flushes refused\n");
    for (int k = 0; k < o.nrows; k++)
        if (!o.kept[k] && !rows[o.rows[k]].heals)
            failed += run_calls(o, k, &slots[k]);
    say("sync-errors: done, %d failed\n", failed);
    CHECK(arm(4) == 0);
    // A write outside every volume (the first disk's gap before its first
    // partition; for the NAND, an erase block of its own) meets the cut.
    bool nand = is(o.kind, "mtdblock");
    int fd = open(nand ? "/dev/mtdblock0" : "/dev/sda", O_RDWR);
    CHECK(fd >= 0 && pwrite_pattern(fd, nand ? 10 * 128 * 1024 : 4096, 4096, 9) == 0);
    sys(NR_FSYNC, fd);
    printf("sync-errors: no power cut\n");
    return 1;
}

}  // namespace

int main(int, char**, char**)
{
    if (mount("devtmpfs", "/dev", "devtmpfs") || mkdir("/proc") || mount("proc", "/proc", "proc") ||
        (results = open("/dev/ttyS1", O_WRONLY)) < 0) {
        printf("sync-errors: set-up failed\n");
        return 1;
    }
    order o = read_order();
    int failed = o.nrows == 0;
    for (int k = 0; k < o.nrows; k++) {
        if (o.rows[k] < 0 || o.rows[k] >= (int)(sizeof rows / sizeof rows[0])) {
            printf("sync-errors: no row %d\n", o.rows[k]);
            return 1;
        }
    }
    if (o.flush)
        return run_flush_table(o);
    for (int k = 0; k < o.nrows; k++)
        failed += run_row(o, k, k + 1 == o.nrows);
    say("sync-errors: done\n");
    return failed ? 1 : 0;
}
