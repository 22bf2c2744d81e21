// Writes that fail for room on ext4 (failwritecheck.py), on fresh volumes
// made by mke2fs on the partitions of one disk: sda1 (1 KiB blocks) and
// sda2 (2 KiB), both with a journal, and sda3 (1 KiB) and sda4 (2 KiB)
// without one, all as processes of uid 65534.
//
// keeps-page: in every data mode (ordered, nodelalloc, writeback and
// journal on the volumes with a journal, the default and nodelalloc on the
// others), files whose first page holds data in some of its blocks, each
// written a block at a time in this mount, get a write that fails for
// room at each block of the page, past the end or into a hole, a block
// long with no room left or two blocks long with room for one.  The
// write must give -ENOSPC and change nothing: every byte of the file
// reads as before from the cache, after its fsync (which must succeed)
// and mounted again.
//
// beside-commit: on sda1 mounted data=journal, a file of 5000 bytes gets
// writes past its end that fail on the volume left nearly full, each by
// one of the paths that cuts a failed write back (a buffered write, a
// direct one, which journalled data turns into a buffered one, and a
// writev whose copy stops at a page with no access, which keeps only its
// first bytes), while a process on the other CPU writes and fsyncs a file
// of its own, so that its commits begin at any moment of the cut.  The
// rounds stop early once the kernel's log holds a warning.  Then a new
// file takes the last free block and the first file is written where the
// cut blocks were: that write must find no room (a buffer left on a cut
// block would take it), and mounted again the new file must hold its own
// bytes and the first what its calls left.
#include "ext4_workers.h"

namespace {

using namespace workers;

constexpr long NR_FSTAT64 = 4215, NR_WRITEV = 4146, NR_SYSLOG = 4103, NR_CHOWN = 4202, NR_LSEEK = 4019;
constexpr int PAGE = 4096, O_DIRECT = 0x8000;
constexpr int SYSLOG_READ_ALL = 3, SYSLOG_CLEAR = 5;

struct disk_volume {
    const char* dev;
    const char* dir;
    int bsize;
    bool journal;
};
const disk_volume volumes[] = {{"/dev/sda1", "/mnt/a", 1024, true},
                               {"/dev/sda2", "/mnt/b", 2048, true},
                               {"/dev/sda3", "/mnt/c", 1024, false},
                               {"/dev/sda4", "/mnt/d", 2048, false}};
const data_mode journal_modes[] = {{"ordered", "data=ordered"},
                                   {"nodelalloc", "data=ordered,nodelalloc"},
                                   {"writeback", "data=writeback"},
                                   {"journal", "data=journal"}};
const data_mode plain_modes[] = {{"default", ""}, {"nodelalloc", "nodelalloc"}};

long file_size(int fd)
{
    stat64 st;
    return sys(NR_FSTAT64, fd, (long)&st) == 0 ? (long)st.st_size : -1;
}

// Leaves the user `blocks` free blocks of the volume: the filler grows by
// preallocation until the volume refuses a block, then gives them back.
int leave_room(int filler, int bsize, int blocks)
{
    for (long chunk = 1 << 20; chunk >= bsize;) {
        long size = file_size(filler);
        int ret = fallocate(filler, 0, size, chunk);
        if (ret == -ENOSPC)
            chunk /= 2;
        else if (ret)
            return ret;
    }
    long size = file_size(filler);
    return size < (long)blocks * bsize ? -1 : ftruncate(filler, size - (long)blocks * bsize);
}

// odd bytes: a zero read back is never data
unsigned char data_byte(long pos, int seed) { return (unsigned char)(pattern_byte(pos, seed) | 1); }

// ---------------------------------------------------------------------------
// A failed write changes nothing of its page.

enum class where { past_end, into_hole };

// A failed write of `blocks` blocks from block `block` of the first page;
// two blocks start 100 bytes into the first, with room for that one.
struct keep_row {
    where at;
    int block, blocks;
};

struct keep_file {
    keep_row row;
    char path[40];
    unsigned char model[PAGE];
    long size;
};

constexpr int MAX_ROWS = 16;
keep_file files[MAX_ROWS];
const disk_volume* keep_volume;

int make_rows(int bsize)
{
    int per_page = PAGE / bsize, n = 0;
    for (int blocks = 1; blocks <= 2; blocks++)
        for (int block = 0; block + blocks <= per_page; block++)
            for (int hole = 0; hole < 2; hole++)
                files[n++].row = {hole ? where::into_hole : where::past_end, block, blocks};
    return n;
}

int file_matches(const keep_file& f, const char* when)
{
    static unsigned char back[2 * PAGE];
    int fd = open(f.path, O_RDONLY);
    CHECK(fd >= 0);
    int got = pread(fd, back, sizeof back, 0);
    CHECK(close(fd) == 0);
    if (got != f.size) {
        printf("    %s %s: read %d bytes, not %ld\n", f.path, when, got, f.size);
        return 1;
    }
    for (int k = 0; k < got; k++) {
        if (back[k] != f.model[k]) {
            printf("    %s %s: byte %d reads %02x, not %02x\n", f.path, when, k, back[k], f.model[k]);
            return 1;
        }
    }
    return 0;
}

// The blocks of the page the failed write leaves alone hold data; a
// hole's file ends with the page.
void model_before(keep_file& f, int seed, int bsize)
{
    const keep_row& r = f.row;
    int last = r.at == where::past_end ? r.block : PAGE / bsize;
    snprintf(f.path, sizeof f.path, "%s/%s-%d-%d", keep_volume->dir, r.at == where::past_end ? "end" : "hole",
             r.block, r.blocks);
    memset(f.model, 0, sizeof f.model);
    for (int b = 0; b < last; b++)
        if (b < r.block || b >= r.block + r.blocks)
            for (int n = 0; n < bsize; n++)
                f.model[b * bsize + n] = data_byte(b * bsize + n, seed);
    f.size = (long)last * bsize;
}

// Each block of data written on its own.
int write_before(const keep_file& f, int bsize)
{
    int fd = open(f.path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    CHECK(fd >= 0);
    for (int b = 0; b * bsize < f.size; b++)
        if (f.model[b * bsize])
            CHECK(pwrite(fd, f.model + b * bsize, bsize, b * bsize) == bsize);
    CHECK(ftruncate(fd, f.size) == 0 && close(fd) == 0);
    return 0;
}

int fail_write(const keep_file& f, int bsize)
{
    static unsigned char junk[PAGE];
    const keep_row& r = f.row;
    long from = (long)r.block * bsize + (r.blocks > 1 ? 100 : 0), to = (long)(r.block + r.blocks) * bsize;
    memset(junk, 0x5b, sizeof junk);
    int fd = open(f.path, O_RDWR);
    CHECK(fd >= 0);
    int got = pwrite(fd, junk, to - from, from);
    close(fd);
    if (got != -ENOSPC)
        printf("    %s: write of %ld bytes at %ld gave %d\n", f.path, to - from, from, got);
    CHECK(got == -ENOSPC);
    return file_matches(f, "in the cache");
}

// As uid 65534: the files, the volume filled, the failed writes, fsync.
int keep_worker(int rows)
{
    const disk_volume* v = keep_volume;
    int bsize = v->bsize;
    for (int k = 0; k < rows; k++)
        CHECK(write_before(files[k], bsize) == 0);
    char path[40];
    snprintf(path, sizeof path, "%s/filler", v->dir);
    int filler = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    CHECK(filler >= 0 && leave_room(filler, bsize, 0) == 0);
    int failed = 0;
    for (int blocks = 1; blocks <= 2; blocks++) {
        for (int k = 0; k < rows; k++) {
            if (files[k].row.blocks != blocks)
                continue;
            CHECK(blocks == 1 || leave_room(filler, bsize, 1) == 0);
            failed += fail_write(files[k], bsize) != 0;
        }
    }
    for (int k = 0; k < rows; k++) {
        int fd = open(files[k].path, O_RDWR);
        CHECK(fd >= 0 && fsync(fd) == 0 && close(fd) == 0);
        failed += file_matches(files[k], "after the fsync") != 0;
    }
    CHECK(close(filler) == 0);
    return failed ? 1 : 0;
}

int keeps_page_in(const disk_volume& v, const data_mode& m)
{
    CHECK(mount(v.dev, v.dir, "ext4", 0, m.options) == 0);
    CHECK(sys(NR_CHOWN, (long)v.dir, NOBODY, NOBODY) == 0);
    keep_volume = &v;
    int rows = make_rows(v.bsize);
    for (int k = 0; k < rows; k++)
        model_before(files[k], k, v.bsize);
    pid_t pid = spawn(0, keep_worker, rows);
    int status = -1;
    CHECK(pid > 0 && waitpid(pid, &status, 0) == pid);
    int failed = status != 0;
    CHECK(umount(v.dir) == 0 && mount(v.dev, v.dir, "ext4", 0, m.options) == 0);
    char path[40];
    for (int k = 0; k < rows; k++) {
        failed += file_matches(files[k], "mounted again") != 0;
        CHECK(sys(NR_UNLINK, (long)files[k].path) == 0);
    }
    snprintf(path, sizeof path, "%s/filler", v.dir);
    CHECK(sys(NR_UNLINK, (long)path) == 0 && umount(v.dir) == 0);
    printf("ext4-failed-write: %s %s %s\n", v.dev, m.name, failed ? "FAILED" : "ok");
    return failed;
}

int test_keeps_page()
{
    int failed = 0;
    for (const disk_volume& v : volumes) {
        if (v.journal)
            for (const data_mode& m : journal_modes)
                failed += keeps_page_in(v, m) != 0;
        else
            for (const data_mode& m : plain_modes)
                failed += keeps_page_in(v, m) != 0;
    }
    return failed;
}

// ---------------------------------------------------------------------------
// A failed write cut back while the journal commits.

constexpr long HEAD = 5000;

enum class path_kind { buffered, direct, short_copy };
// A round of the short copy finds a commit begun in its cut less often
// than one refused room, whose retries wait for commits: it runs more.
struct commit_row {
    const char* name;
    path_kind kind;
    int room;    // free blocks the failed write finds
    int rounds;  // at most, times the host's factor
};
const commit_row commit_rows[] = {
    {"buffered", path_kind::buffered, 1, 200},
    {"direct", path_kind::direct, 1, 200},
    {"short-copy", path_kind::short_copy, 3, 800},
};

struct commit_args {
    int factor;
    volatile int stop;
    volatile int rounds_run;
    volatile int warned;
    volatile int late_write;  // what the write where the cut blocks were gave
};
commit_args* shared;

// Commits at any moment: a block rewritten and fsync'd, over and over.
int committer()
{
    static unsigned char buf[1024];
    int fd = open("/mnt/a/s", O_RDWR);
    if (fd < 0)
        return 1;
    for (int k = 0; !shared->stop; k++) {
        buf[k % sizeof buf] = (unsigned char)k;
        int w = pwrite(fd, buf, sizeof buf, 0), f = fsync(fd);
        if (w != (int)sizeof buf || f) {
            printf("    the committer's write gave %d, its fsync %d\n", w, f);
            return 2;
        }
    }
    return 0;
}

bool log_warned()
{
    static char log[16384];
    int n = sys(NR_SYSLOG, SYSLOG_READ_ALL, (long)log, sizeof log - 1);
    if (n <= 0)
        return false;
    log[n] = 0;
    return strstr(log, "WARNING:") != nullptr;
}

// The row's failed write into /mnt/a/f; what it must give back.
int cut_write(const commit_row& r, int fd, int dfd, unsigned char* area)
{
    switch (r.kind) {
    case path_kind::buffered:
        return pwrite(fd, area, 3000, HEAD) == -ENOSPC ? 0 : 1;
    case path_kind::direct:
        return pwrite(dfd, area, 3072, 5120) == -ENOSPC ? 0 : 1;
    case path_kind::short_copy: {
        long iov[4] = {(long)(area + PAGE - 100), 100, (long)(area + PAGE), 2900};
        return sys(NR_LSEEK, fd, HEAD, 0) == HEAD && sys(NR_WRITEV, fd, (long)iov, 2) == 100 ? 0 : 1;
    }
    }
    return 1;
}

int commit_worker(int row)
{
    const commit_row& r = commit_rows[row];
    static unsigned char head[HEAD];
    for (long k = 0; k < HEAD; k++)
        head[k] = data_byte(k, 7);
    int fd = open("/mnt/a/f", O_RDWR | O_CREAT | O_TRUNC, 0644);
    CHECK(fd >= 0 && pwrite(fd, head, HEAD, 0) == HEAD && fsync(fd) == 0);
    int dfd = open("/mnt/a/f", O_RDWR | O_DIRECT);
    int s = open("/mnt/a/s", O_RDWR | O_CREAT | O_TRUNC, 0644);
    int g = open("/mnt/a/g", O_RDWR | O_CREAT | O_TRUNC, 0644);
    int filler = open("/mnt/a/filler", O_RDWR | O_CREAT | O_TRUNC, 0644);
    CHECK(dfd >= 0 && s >= 0 && g >= 0 && filler >= 0);
    static unsigned char block[1024];
    CHECK(pwrite(s, block, sizeof block, 0) == (int)sizeof block && fsync(s) == 0 && close(s) == 0);
    CHECK(leave_room(filler, 1024, r.room) == 0 && fsync(filler) == 0);

    // The source: its first page holds the write's bytes, its second none.
    unsigned char* area =
        (unsigned char*)mmap(nullptr, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK(!mmap_failed(area) && ((unsigned long)area & (PAGE - 1)) == 0);
    memset(area, 0x5b, PAGE);
    CHECK(mprotect(area + PAGE, PAGE, PROT_NONE) == 0);

    // Already uid 65534: only the CPU changes.
    pid_t pid = fork();
    if (pid == 0) {
        unsigned long mask = 2;
        exit_(sys(NR_SCHED_SETAFFINITY, 0, sizeof mask, (long)&mask) ? 250 : committer());
    }
    CHECK(pid > 0);
    int bad = 0, round = 0;
    for (; round < r.rounds * shared->factor && !bad && !shared->warned; round++) {
        bad = cut_write(r, fd, dfd, area);
        if (ftruncate(fd, HEAD))
            bad = 2;
        shared->warned = log_warned();
    }
    shared->rounds_run = round;
    shared->stop = 1;
    int status = -1;
    CHECK(waitpid(pid, &status, 0) == pid && status == 0);
    if (bad)
        printf("    %s: round %d: the failed write gave another result\n", r.name, round);
    CHECK(!bad);

    // The cut blocks are free: another file takes the last one, which the
    // cut file then cannot have.
    CHECK(leave_room(filler, 1024, 1) == 0);
    for (int k = 0; k < (int)sizeof block; k++)
        block[k] = data_byte(k, 9);
    CHECK(pwrite(g, block, sizeof block, 0) == (int)sizeof block && fsync(g) == 0);
    int got = pwrite(fd, area, 1024, 5120);
    shared->late_write = got;
    if (got != -ENOSPC)
        printf("    %s: a write where the cut blocks were gave %d on a full volume\n", r.name, got);
    CHECK(fsync(fd) == 0 && close(fd) == 0 && close(dfd) == 0 && close(g) == 0 && close(filler) == 0);
    return got == -ENOSPC ? 0 : 3;
}

// Whether the file has this size and byte(k) at each k.
bool holds(const char* path, long size, int (*byte)(long k))
{
    static unsigned char back[2 * PAGE];
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return false;
    int got = pread(fd, back, sizeof back, 0);
    close(fd);
    if (got != size)
        return false;
    for (long k = 0; k < size; k++)
        if (back[k] != byte(k))
            return false;
    return true;
}

int beside_commit(const commit_row& r)
{
    CHECK(mount("/dev/sda1", "/mnt/a", "ext4", 0, "data=journal") == 0);
    CHECK(sys(NR_CHOWN, (long)"/mnt/a", NOBODY, NOBODY) == 0);
    CHECK(sys(NR_SYSLOG, SYSLOG_CLEAR, 0, 0) == 0);
    *shared = commit_args{shared->factor, 0, 0, 0, 0};
    pid_t pid = spawn(0, commit_worker, (int)(&r - commit_rows));
    int status = -1;
    CHECK(pid > 0 && waitpid(pid, &status, 0) == pid);
    int failed = status != 0;
    // Mounted again, the new file holds its own bytes, and the cut file
    // what its calls left.
    CHECK(umount("/mnt/a") == 0 && mount("/dev/sda1", "/mnt/a", "ext4", 0, "data=journal") == 0);
    bool grown = shared->late_write == 1024;
    if (!holds("/mnt/a/g", 1024, [](long k) { return (int)data_byte(k, 9); })) {
        printf("    %s: the new file mounted again does not hold its bytes\n", r.name);
        failed++;
    }
    if (!holds("/mnt/a/f", grown ? 6144 : HEAD,
               [](long k) { return k < HEAD ? (int)data_byte(k, 7) : k < 5120 ? 0 : 0x5b; })) {
        printf("    %s: the cut file mounted again does not hold what its calls left\n", r.name);
        failed++;
    }
    static const char* const names[] = {"/mnt/a/f", "/mnt/a/s", "/mnt/a/g", "/mnt/a/filler"};
    for (const char* name : names)
        CHECK(sys(NR_UNLINK, (long)name) == 0);
    CHECK(umount("/mnt/a") == 0);
    printf("ext4-failed-write: beside-commit %s: %d rounds%s, %s\n", r.name, shared->rounds_run,
           shared->warned ? " (a warning)" : "", failed ? "FAILED" : "ok");
    return failed;
}

int test_beside_commit()
{
    int failed = 0;
    for (const commit_row& r : commit_rows)
        failed += beside_commit(r) != 0;
    return failed;
}

const test_case cases[] = {
    {"keeps-page", test_keeps_page},
    {"beside-commit", test_beside_commit},
};

// The factor of the rounds beside commits, as the host types it.
int read_factor()
{
    char line[16];
    printf("ext4-failed-write: factor?\n");
    read_line(line, sizeof line);
    int n = 0;
    for (const char* p = line; *p >= '0' && *p <= '9'; p++)
        n = n * 10 + (*p - '0');
    return n ? n : 1;
}

}  // namespace

int main(int, char**, char**)
{
    bool ready = mount("devtmpfs", "/dev", "devtmpfs") == 0 && mkdir("/mnt") == 0;
    for (const disk_volume& v : volumes)
        ready = ready && mkdir(v.dir) == 0;
    shared = (commit_args*)mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (!ready || mmap_failed(shared)) {
        printf("ext4-failed-write tests: set-up failed\n");
        return 100;
    }
    shared->factor = read_factor();
    return run_cases("ext4-failed-write", cases);
}
