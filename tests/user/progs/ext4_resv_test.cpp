// Delayed-allocation space accounting on ext4 (resvcheck.py): sequences of
// buffered writes (also cut short by a fault in the source), stores through
// a shared mapping, direct reads and writes, fallocate, hole punching,
// truncation, writes by an ordinary user into a set-id file and two such
// users at once on a file of a fresh volume, on sda (1 KiB blocks, four to
// a page), sdb1 (4 KiB blocks), sdb2 (1 KiB blocks, files mapped by
// indirect blocks, which refuse fallocate) and sdb3 (1 KiB blocks
// allocated in clusters of 16, four pages a cluster, which refuse to punch
// holes).  After each sequence and its fsync (and after every fsync within
// it) no block may be left counted or reported as delayed, and nothing
// written may lie past the end of file; the file must read back what the
// calls left in it, the free blocks must have dropped by exactly the
// blocks it holds, and deleting it must give every one of them back.  A
// seeded random mix of the same calls follows the table ("resv_streams=N
// resv_seed=S" on the command line), on every volume.  The host fails the run on any kernel warning and runs
// e2fsck on the volumes afterwards.
#include "../rt/fsutil.h"

namespace {

using namespace fsutil;

constexpr long NR_PREAD64 = 4200, NR_PWRITE64 = 4201, NR_FSYNC = 4118, NR_FTRUNCATE = 4093, NR_FALLOCATE = 4320,
               NR_UNLINK = 4010, NR_LSEEK = 4019, NR_WRITEV = 4146, NR_FCHMOD = 4094, NR_SETGROUPS = 4081,
               NR_SETRESUID = 4185, NR_SETRESGID = 4190, NR_SCHED_SETAFFINITY = 4239, NR_IOCTL = 4054,
               NR_RENAME = 4038, NR_SYNC = 4036;
constexpr int O_DIRECT = 0x8000;
constexpr unsigned NOBODY = 65534, S_ISUID = 04000, S_ISGID = 02000;
constexpr int FALLOC_KEEP_SIZE = 1, FALLOC_PUNCH_HOLE = 2;
constexpr int EOPNOTSUPP = 122;

// Every call stays below this offset.
constexpr int SPAN = 128 * 1024;

// short: a writev whose second buffer is unmapped, so that the copy
// stops short inside a page whose blocks write_begin reserved; store:
// through the shared mapping, within the size; dwrite: direct, on block
// boundaries; setid: the file made set-id, then written by an ordinary
// user, which drops the bits; pair: two ordinary users at once on the two
// CPUs, each with calls of its own in its half of the range; commits:
// rounds of writes into every other page of the range, each ending in an
// fsync and its checks, while the other CPU forces journal commits;
// fulldw: a direct write by an ordinary user while a file of root's
// leaves only the blocks reserved for root free; rename: a new file of
// one byte renamed over the file, whose calls then go on in the open one;
// race: rounds of a direct write into a new file while the other CPU
// stores into the same page; pagestores: rounds of stores from both CPUs
// at once into pages of the same runs; fill: files of off bytes written
// until the volume is full, then deleted; droprace: rounds in which the
// delayed blocks past a new end of file go while the other CPU's store
// faults in a block of the same cluster; syncdrop: rounds of an fsync
// while the other CPU's truncation drops delayed blocks of a cluster whose
// other delayed block the fsync is writing out.
enum class op : char {
    write, dread, falloc, keep, punch, trunc, sync, shortw, store, dwrite, setid, pair, commits, fulldw, rename, race,
    pagestores, fill, droprace, syncdrop
};

struct step {
    op kind;
    int off, len;  // trunc: the new size in off
};

// What the file must hold: its bytes and size as the calls left them.
unsigned char model[SPAN];
int model_size;
// The path names a file of one byte renamed over the one the calls go to.
bool renamed;
int seq_fill;

struct volume {
    const char* dev;
    int bsize;
    bool extents;  // block-mapped files refuse fallocate
    int cluster;   // blocks a cluster
    long base_free;
};

long delayed_blocks(const volume& v)
{
    char path[64], text[32];
    snprintf(path, sizeof path, "/sys/fs/ext4/%s/delayed_allocation_blocks", v.dev);
    if (slurp(path, text, sizeof text) <= 0)
        return -1;
    long n = 0;
    for (const char* p = text; *p >= '0' && *p <= '9'; p++)
        n = n * 10 + (*p - '0');
    return n;
}

int fallocate(int fd, int mode, int off, int len) { return sys(NR_FALLOCATE, fd, mode, off, 0, len, 0); }

constexpr unsigned FS_IOC_FIEMAP = 0xc020660b;
constexpr unsigned FIEMAP_EXTENT_DELALLOC = 0x4, FIEMAP_EXTENT_UNWRITTEN = 0x800;

struct fiemap_req {
    unsigned long long start, length;
    unsigned flags, mapped, count, reserved;
    struct {
        unsigned long long logical, physical, length, reserved64[2];
        unsigned flags, reserved[3];
    } ext[32];
};
static_assert(sizeof(fiemap_req) == 32 + 32 * 56);

// Once the file is synced its extent map holds no delayed extent, and
// nothing written lies past the end of file: only preallocated space may.
int check_extents(const volume& v, int fd, int size)
{
    static fiemap_req fm;
    unsigned long long end = ((unsigned long long)size + v.bsize - 1) & ~(unsigned long long)(v.bsize - 1);
    for (unsigned long long from = 0;;) {
        memset(&fm, 0, sizeof fm);
        fm.start = from;
        fm.length = ~0ULL - from;
        fm.count = 32;
        CHECK(sys(NR_IOCTL, fd, FS_IOC_FIEMAP, (long)&fm) == 0);
        for (unsigned k = 0; k < fm.mapped; k++) {
            const auto& e = fm.ext[k];
            bool delayed = e.flags & FIEMAP_EXTENT_DELALLOC;
            bool past_end = !(e.flags & FIEMAP_EXTENT_UNWRITTEN) && e.logical + e.length > end;
            if (delayed || past_end)
                printf("    extent %llu+%llu (flags %x) %s, size %d\n", e.logical, e.length, e.flags,
                       delayed ? "still delayed" : "written past the end", size);
            CHECK(!delayed && !past_end);
        }
        if (fm.mapped < 32)
            return 0;
        from = fm.ext[31].logical + fm.ext[31].length;
    }
}

// The file through one shared mapping of the whole span, for op::store.
volatile unsigned char* mapped;

unsigned char data_byte(int pos, int fill) { return (unsigned char)(pattern_byte(pos, fill) | 1); }

// Direct writes go on whole blocks.
step block_aligned(const volume& v, step s)
{
    s.off &= ~(v.bsize - 1);
    s.len = (s.len + v.bsize - 1) & ~(v.bsize - 1);
    if (s.off + s.len > SPAN)
        s.len = SPAN - s.off;
    return s;
}

// What a call that wrote bytes [off, off + len) with data of fill leaves
// in the model.
void model_write(int off, int len, int fill, bool grows)
{
    for (int k = 0; k < len; k++)
        model[off + k] = data_byte(off + k, fill);
    if (grows && len && off + len > model_size)
        model_size = off + len;
}

// The stores of op::store stay within the size as it stood before.
int store_end(const step& s, int size) { return s.off + s.len < size ? s.off + s.len : size; }

// One call of a writer: done by the caller's process, its effect on the
// model applied by apply_effect.  Returns 0, or the failed check's line.
int perform(const volume& v, int fd, int dfd, const step& s, int fill, int size)
{
    static unsigned char buf[SPAN];
    static unsigned char dbuf[SPAN] __attribute__((aligned(4096)));
    switch (s.kind) {
    case op::write:
        for (int k = 0; k < s.len; k++)
            buf[k] = data_byte(s.off + k, fill);
        CHECK(sys(NR_PWRITE64, fd, (long)buf, s.len, 0, s.off, 0) == s.len);
        return 0;
    case op::store:
        for (int k = s.off; k < store_end(s, size); k++)
            mapped[k] = data_byte(k, fill);
        return 0;
    case op::dwrite: {
        step a = block_aligned(v, s);
        for (int k = 0; k < a.len; k++)
            dbuf[k] = data_byte(a.off + k, fill);
        CHECK(sys(NR_PWRITE64, dfd, (long)dbuf, a.len, 0, a.off, 0) == a.len);
        return 0;
    }
    case op::keep:
        if (!v.extents)
            return 0;
        CHECK(fallocate(fd, FALLOC_KEEP_SIZE, s.off, s.len) == 0);
        return 0;
    case op::punch:
        // Clustered volumes refuse to punch holes.
        CHECK(fallocate(fd, FALLOC_PUNCH_HOLE | FALLOC_KEEP_SIZE, s.off, s.len) == (v.cluster > 1 ? -EOPNOTSUPP : 0));
        return 0;
    default:
        return 1;
    }
}

void apply_effect(const volume& v, const step& s, int fill, int size)
{
    switch (s.kind) {
    case op::write:
        model_write(s.off, s.len, fill, true);
        break;
    case op::store:
        if (store_end(s, size) > s.off)
            model_write(s.off, store_end(s, size) - s.off, fill, false);
        break;
    case op::dwrite: {
        step a = block_aligned(v, s);
        model_write(a.off, a.len, fill, true);
        break;
    }
    case op::punch: {
        if (v.cluster > 1)
            break;
        int end = s.off + s.len < model_size ? s.off + s.len : model_size;
        if (end > s.off)
            memset(model + s.off, 0, end - s.off);
        break;
    }
    default:
        break;
    }
}

// The calls of one writer of op::pair, all within [from, to).
constexpr int PAIR_CALLS = 4;

void pair_calls(const step& s, int half, step* out)
{
    static const op kinds[] = {op::write, op::write, op::store, op::punch, op::dwrite, op::keep};
    int mid = (s.off + s.len / 2 + 4095) & ~4095;
    int from = half ? mid : s.off, to = half ? s.off + s.len : mid;
    u32 r = (u32)(s.off * 131 + s.len * 7 + half) | 1;
    for (int j = 0; j < PAIR_CALLS; j++) {
        r ^= r << 13;
        r ^= r >> 17;
        r ^= r << 5;
        step& c = out[j];
        c.kind = kinds[r % 6];
        if (to <= from) {
            c.kind = op::keep;
            c.off = from;
            c.len = 1;
            continue;
        }
        c.off = from + (int)((r >> 8) % (u32)(to - from));
        c.len = 1 + (int)((r >> 4) % (u32)(to - c.off));
        if (c.kind == op::dwrite) {
            // Whole pages, so that both volumes' blocks stay in the half.
            c.off &= ~4095;
            if (c.off < from)
                c.off = from;
            c.len = ((c.off + c.len + 4095) & ~4095) - c.off;
            if (c.off + c.len > to)
                c.kind = op::write, c.len = to - c.off;
        }
    }
}

// An ordinary user on one CPU, as the fuzzers run.
void become_nobody_on(unsigned cpu)
{
    unsigned long mask = 1UL << cpu;
    if (sys(NR_SETGROUPS, 0, 0) || sys(NR_SETRESGID, NOBODY, NOBODY, NOBODY) ||
        sys(NR_SETRESUID, NOBODY, NOBODY, NOBODY) || sys(NR_SCHED_SETAFFINITY, 0, sizeof mask, (long)&mask))
        exit_(250);
}

void pin_to(unsigned cpu_mask)
{
    unsigned long mask = cpu_mask;
    sys(NR_SCHED_SETAFFINITY, 0, sizeof mask, (long)&mask);
}

// Each gap between the written pages ends a run of the fsync's write-out;
// a commit forced in between writes what it can of the file's ordered
// pages and passes over the delayed ones, which the fsync must still write.
constexpr int COMMIT_ROUNDS = 8;

int fsync_under_commits(const volume& v, int fd, const step& s, int fill)
{
    static unsigned char buf[4096];
    int ofd = open("/mnt/y", O_RDWR | O_CREAT | O_TRUNC, 0644);
    CHECK(ofd >= 0);
    pin_to(1);
    pid_t pid = fork();
    if (pid == 0) {
        pin_to(2);
        // A pause of varying length, so that the commits start at every
        // point of the other CPU's write-out.
        for (u32 k = 1;; k++) {
            for (u32 spin = (k * 2654435761u) >> 20; spin; spin--)
                asm volatile("");
            if (sys(NR_FCHMOD, ofd, k & 1 ? 0600 : 0644) || sys(NR_FSYNC, ofd))
                exit_(251);
        }
    }
    int err = 0;
    for (int round = 0; round < COMMIT_ROUNDS && !err && pid > 0; round++) {
        // Fresh delayed blocks each round.
        if (sys(NR_FTRUNCATE, fd, 0)) {
            err = __LINE__;
            break;
        }
        memset(model, 0, model_size);
        model_size = 0;
        for (int at = s.off & ~4095; at < s.off + s.len && at + 4096 <= SPAN; at += 2 * 4096) {
            for (int k = 0; k < 4096; k++)
                buf[k] = data_byte(at + k, fill + round);
            if (sys(NR_PWRITE64, fd, (long)buf, 4096, 0, at, 0) != 4096) {
                err = __LINE__;
                break;
            }
            model_write(at, 4096, fill + round, true);
        }
        if (!err && sys(NR_FSYNC, fd))
            err = __LINE__;
        long delayed = err ? 0 : delayed_blocks(v);
        if (delayed) {
            printf("    round %d: %ld blocks still counted as delayed after the fsync\n", round, delayed);
            err = __LINE__;
        }
        if (!err)
            err = check_extents(v, fd, model_size);
    }
    int status = 0;
    if (pid > 0) {
        kill(pid, 9);
        waitpid(pid, &status, 0);
    }
    pin_to(3);
    close(ofd);
    CHECK(pid > 0 && wifsignaled(status));
    CHECK(sys(NR_UNLINK, (long)"/mnt/y") == 0);
    return err;
}

long statfs_avail(const char* path)
{
    unsigned int buf[17];
    if (sys(NR_STATFS, (long)path, (long)buf))
        return -1;
    return buf[7];  // f_bavail
}

// Root's file takes every block an ordinary user may still have; the
// user's direct write then either fails with ENOSPC having changed
// nothing, or writes a part (into blocks the file has already) and says
// how much.
int direct_write_when_full(const volume& v, int fd, const step& s, int fill)
{
    static unsigned char dbuf[SPAN] __attribute__((aligned(4096)));
    step a = block_aligned(v, s);
    int ffd = open("/mnt/fill", O_RDWR | O_CREAT | O_TRUNC, 0600);
    CHECK(ffd >= 0);
    static unsigned char chunk[65536];
    memset(chunk, 0x5a, sizeof chunk);
    // Preallocated, or written where files cannot preallocate (their
    // write-out gives back what the reservations overestimated); root may
    // take reserved blocks for the file's map.
    long end = 0;
    for (long left; (left = statfs_avail("/mnt") * v.bsize) > 0;) {
        if (v.extents && fallocate(ffd, 0, (int)end, (int)left) == 0) {
            end += left;
            continue;
        }
        long n = left < (long)sizeof chunk ? left : (long)sizeof chunk;
        CHECK(sys(NR_PWRITE64, ffd, (long)chunk, n, 0, end, 0) == n);
        end += n;
        if (n == left)
            CHECK(sys(NR_FSYNC, ffd) == 0);
    }
    CHECK(sys(NR_FCHMOD, fd, 0666) == 0);
    for (int k = 0; k < a.len; k++)
        dbuf[k] = data_byte(a.off + k, fill);
    pid_t pid = fork();
    if (pid == 0) {
        become_nobody_on(1);
        int ufd = open("/mnt/r", O_RDWR | O_DIRECT);
        long got = ufd < 0 ? -1 : sys(NR_PWRITE64, ufd, (long)dbuf, a.len, 0, a.off, 0);
        exit_(got == -ENOSPC ? 200 : got >= 0 && got <= a.len && got % v.bsize == 0 ? got / v.bsize : 251);
    }
    int status = -1;
    CHECK(pid > 0 && waitpid(pid, &status, 0) == pid && wifexited(status));
    close(ffd);
    CHECK(sys(NR_UNLINK, (long)"/mnt/fill") == 0);
    int code = wexitstatus(status);
    CHECK(code <= a.len / v.bsize || code == 200);
    if (code != 200)
        model_write(a.off, code * v.bsize, fill, true);
    return 0;
}

// A direct write into a hole of a new file while the other CPU stores
// into the same page through a shared mapping: the store's fault finds the
// hole cached and reserves a delayed block there while the direct write,
// which waits for its source page (another file's mapping, not cached) to
// be read in, allocates the block.
constexpr int RACE_ROUNDS = 24;

int store_while_direct_write(const step& s, int fill)
{
    static unsigned char buf[4096] __attribute__((aligned(4096)));
    for (int k = 0; k < 4096; k++)
        buf[k] = data_byte(k, fill);
    int size = s.off + 8192, err = 0;
    for (int round = 0; round < RACE_ROUNDS && !err; round++) {
        int sfd = open("/mnt/src", O_RDWR | O_CREAT | O_TRUNC | O_DIRECT, 0644);
        CHECK(sfd >= 0 && sys(NR_PWRITE64, sfd, (long)buf, 4096, 0, 0, 0) == 4096);
        auto* src = (unsigned char*)mmap(nullptr, 4096, PROT_READ, MAP_SHARED, sfd, 0);
        int ufd = open("/mnt/u", O_RDWR | O_CREAT | O_TRUNC, 0644);
        int udfd = open("/mnt/u", O_RDWR | O_DIRECT);
        CHECK(!mmap_failed(src) && ufd >= 0 && udfd >= 0 && sys(NR_FTRUNCATE, ufd, size) == 0);
        // A first block, so that lookups cache the holes after it.
        CHECK(write(ufd, buf, 1) == 1 && sys(NR_FSYNC, ufd) == 0);
        auto* um = (volatile unsigned char*)mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, ufd, 0);
        CHECK(!mmap_failed((void*)um) && um[s.off] == 0);
        pin_to(1);
        pid_t pid = fork();
        if (pid == 0) {
            pin_to(2);
            for (u32 spin = ((u32)round * 2654435761u) % 60000; spin; spin--)
                asm volatile("");
            for (int k = 685; k < 4096; k += 1024)
                um[s.off + k] = buf[k];
            exit_(0);
        }
        long got = sys(NR_PWRITE64, udfd, (long)src, 4096, 0, s.off, 0);
        if (got != 4096)
            printf("    round %d: the direct write gave %ld\n", round, got);
        int status = -1;
        CHECK(pid > 0 && waitpid(pid, &status, 0) == pid && status == 0);
        pin_to(3);
        munmap((void*)um, size);
        // Which of the two lands last is the race's; the kernel must only
        // keep the block's mapping right (the host fails the run on any
        // error it reports).
        if (got != 4096 || sys(NR_FSYNC, ufd))
            err = __LINE__;
        close(udfd);
        close(ufd);
        munmap(src, 4096);
        close(sfd);
        CHECK(sys(NR_UNLINK, (long)"/mnt/u") == 0 && sys(NR_UNLINK, (long)"/mnt/src") == 0);
    }
    return err;
}

long statfs_blocks(const char* path)
{
    unsigned int buf[17];
    if (sys(NR_STATFS, (long)path, (long)buf))
        return -1;
    return buf[3];
}

// Files of s.off bytes written until the volume is full: once synced,
// what is still free is no more than one file's worth.
int fill_with_files(const volume& v, const step& s)
{
    static unsigned char chunk[65536];
    memset(chunk, 0xa5, sizeof chunk);
    char path[32];
    int files = 0;
    bool full = false;
    while (!full && files < 200) {
        snprintf(path, sizeof path, "/mnt/f%d", files++);
        int ffd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
        CHECK(ffd >= 0);
        for (int at = 0; at < s.off && !full; at += (int)sizeof chunk)
            full = sys(NR_PWRITE64, ffd, (long)chunk, sizeof chunk, 0, at, 0) != (long)sizeof chunk;
        close(ffd);
    }
    sys(NR_SYNC);
    long left = statfs_free("/mnt"), total = statfs_blocks("/mnt");
    bool tight = files < 200 && left * v.bsize <= s.off + total * v.bsize / 100;
    if (!tight)
        printf("    %d files of %d bytes: %ld of %ld blocks free once synced\n", files, s.off, left, total);
    for (int k = 0; k < files; k++) {
        snprintf(path, sizeof path, "/mnt/f%d", k);
        CHECK(sys(NR_UNLINK, (long)path) == 0);
    }
    CHECK(tight);
    return 0;
}

// Rounds of stores into the holes of [0, s.off) from both CPUs at once:
// for each run of four pages, a store into its first page from this CPU
// and into its third from the other, started together, each round ending
// in an fsync that must leave nothing counted as delayed.  On a clustered
// volume the two fault blocks of one cluster in together.
constexpr int PAGESTORE_ROUNDS = 8;

int stores_from_both_cpus(const volume& v, int fd, const step& s, int fill)
{
    static volatile int* sync_words;
    if (!sync_words) {
        sync_words = (volatile int*)mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        CHECK(!mmap_failed((void*)sync_words));
    }
    volatile int &go = sync_words[0], &done = sync_words[1];
    int err = 0;
    for (int round = 0; round < PAGESTORE_ROUNDS && !err; round++) {
        CHECK(sys(NR_FTRUNCATE, fd, 0) == 0 && sys(NR_FTRUNCATE, fd, s.off) == 0);
        memset(model, 0, sizeof model);
        model_size = s.off;
        go = 0;
        done = 0;
        pin_to(1);
        pid_t pid = fork();
        if (pid == 0) {
            pin_to(2);
            for (int n = 1, at = 2 * 4096 + 1000; at < s.off; n++, at += 4 * 4096) {
                while (go != n)
                    ;
                for (int spin = (n + round) % 5 * 40; spin; spin--)
                    asm volatile("");
                mapped[at] = data_byte(at, fill + round);
                done = n;
            }
            exit_(0);
        }
        for (int n = 1, at = 1000; at < s.off; n++, at += 4 * 4096) {
            go = n;
            mapped[at] = data_byte(at, fill + round);
            while (done != n)
                ;
        }
        int status = -1;
        CHECK(pid > 0 && waitpid(pid, &status, 0) == pid && status == 0);
        pin_to(3);
        for (int at = 1000; at < s.off; at += 4 * 4096) {
            model[at] = data_byte(at, fill + round);
            if (at + 2 * 4096 < s.off)
                model[at + 2 * 4096] = data_byte(at + 2 * 4096, fill + round);
        }
        long delayed = sys(NR_FSYNC, fd) ? -1 : delayed_blocks(v);
        if (delayed) {
            printf("    round %d: %ld blocks still counted as delayed after the fsync\n", round, delayed);
            err = __LINE__;
        }
    }
    return err;
}

// Rounds on a file of its own: its block at 12288 written, the size
// ending 924 bytes into it, a write there reserving the blocks after it,
// which then go again past the new end of file (a short copy of 100
// bytes, or a full one and a truncation to 13312), while the other CPU
// stores into a hole in one of the first pages.  On a clustered volume all
// those blocks lie in one cluster: the fault decides whether the cluster
// is reserved already while the dropped blocks give it back.
constexpr int DROPRACE_ROUNDS = 300;

int drop_while_storing(const volume& v)
{
    static volatile int* words;
    if (!words) {
        words = (volatile int*)mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        CHECK(!mmap_failed((void*)words));
    }
    volatile int &go = words[0], &done = words[1];
    static unsigned char buf[3172];
    static unsigned char* area;
    if (!area) {
        area = (unsigned char*)mmap(nullptr, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        CHECK(!mmap_failed(area) && mprotect(area + 4096, 4096, PROT_NONE) == 0);
    }
    memset(buf, 0x5a, sizeof buf);
    int cfd = open("/mnt/c", O_RDWR | O_CREAT | O_TRUNC, 0644);
    CHECK(cfd >= 0);
    auto* cm = (volatile unsigned char*)mmap(nullptr, 16384, PROT_READ | PROT_WRITE, MAP_SHARED, cfd, 0);
    CHECK(!mmap_failed((void*)cm));
    go = 0;
    done = 0;
    pin_to(1);
    pid_t pid = fork();
    if (pid == 0) {
        pin_to(2);
        for (int n = 1;; n++) {
            while (go != n)
                if (go < 0)
                    exit_(0);
            for (u32 spin = (u32)(n * 2654435761u) % 20000; spin; spin--)
                asm volatile("");
            cm[100 + 4096 * (n % 3)] = 0x34;
            done = n;
        }
    }
    int err = 0;
    u32 r = 0x9e3779b9;
    for (int round = 1; round <= DROPRACE_ROUNDS && !err && pid > 0; round++) {
        if (sys(NR_FTRUNCATE, cfd, 0) || sys(NR_PWRITE64, cfd, (long)buf, 1024, 0, 12288, 0) != 1024 ||
            sys(NR_FSYNC, cfd) || sys(NR_FTRUNCATE, cfd, 12288 + 924)) {
            err = __LINE__;
            break;
        }
        go = round;
        r ^= r << 13;
        r ^= r >> 17;
        r ^= r << 5;
        for (u32 spin = r % (round & 1 ? 4000 : 20000); spin; spin--)
            asm volatile("");
        if (round & 1) {
            memcpy(area + 4096 - 100, buf, 100);
            long iov[4] = {(long)(area + 4096 - 100), 100, (long)(area + 4096), 3072};
            if (sys(NR_LSEEK, cfd, 12288 + 924, 0) != 12288 + 924 || sys(NR_WRITEV, cfd, (long)iov, 2) != 100)
                err = __LINE__;
        } else if (sys(NR_PWRITE64, cfd, (long)buf, sizeof buf, 0, 12288 + 924, 0) != (long)sizeof buf ||
                   sys(NR_FTRUNCATE, cfd, 12288 + 1024)) {
            err = __LINE__;
        }
        while (done != round)
            ;
        long delayed = err || sys(NR_FSYNC, cfd) ? -1 : delayed_blocks(v);
        if (delayed) {
            printf("    round %d: %ld blocks still counted as delayed after the fsync\n", round, delayed);
            err = __LINE__;
        }
    }
    go = -1;
    int status = -1;
    if (pid > 0)
        waitpid(pid, &status, 0);
    pin_to(3);
    munmap((void*)cm, 16384);
    close(cfd);
    CHECK(pid > 0 && status == 0);
    CHECK(sys(NR_UNLINK, (long)"/mnt/c") == 0);
    return err;
}

// Rounds on a file of its own: a byte at 100 and one at 12388, so that on
// a clustered volume the blocks of both lie in one cluster, then an fsync
// while the other CPU truncates the file to 12288.  The write-out of the
// first keeps the cluster reserved for the second; the truncation must
// not find the first still delayed and keep the reservation too.
constexpr int SYNCDROP_ROUNDS = 100;

int fsync_while_dropping(const volume& v)
{
    static volatile int* words;
    if (!words) {
        words = (volatile int*)mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        CHECK(!mmap_failed((void*)words));
    }
    volatile int &go = words[0], &done = words[1];
    int cfd = open("/mnt/c", O_RDWR | O_CREAT | O_TRUNC, 0644);
    CHECK(cfd >= 0);
    go = 0;
    done = 0;
    pin_to(1);
    pid_t pid = fork();
    if (pid == 0) {
        pin_to(2);
        for (int n = 1;; n++) {
            while (go != n)
                if (go < 0)
                    exit_(0);
            for (u32 spin = (u32)(n * 2654435761u) % 20000; spin; spin--)
                asm volatile("");
            if (sys(NR_FTRUNCATE, cfd, 12288))
                exit_(251);
            done = n;
        }
    }
    int err = 0;
    for (int round = 1; round <= SYNCDROP_ROUNDS && !err && pid > 0; round++) {
        if (sys(NR_FTRUNCATE, cfd, 0) || sys(NR_PWRITE64, cfd, (long)"a", 1, 0, 100, 0) != 1 ||
            sys(NR_PWRITE64, cfd, (long)"b", 1, 0, 12388, 0) != 1) {
            err = __LINE__;
            break;
        }
        go = round;
        if (sys(NR_FSYNC, cfd))
            err = __LINE__;
        while (done != round)
            ;
        long delayed = err || sys(NR_FSYNC, cfd) ? -1 : delayed_blocks(v);
        if (delayed) {
            printf("    round %d: %ld blocks still counted as delayed after the fsync\n", round, delayed);
            err = __LINE__;
        }
    }
    go = -1;
    int status = -1;
    if (pid > 0)
        waitpid(pid, &status, 0);
    pin_to(3);
    close(cfd);
    CHECK(pid > 0 && status == 0);
    CHECK(sys(NR_UNLINK, (long)"/mnt/c") == 0);
    return err;
}

int apply(const volume& v, int fd, int dfd, const step& s)
{
    static unsigned char dbuf[SPAN] __attribute__((aligned(4096)));
    int fill = ++seq_fill;
    switch (s.kind) {
    case op::write:
    case op::store:
    case op::dwrite:
    case op::punch: {
        int err = perform(v, fd, dfd, s, fill, model_size);
        if (err)
            return err;
        apply_effect(v, s, fill, model_size);
        return 0;
    }
    case op::shortw: {
        // The first buffer ends inside the page the write starts in, or
        // at most a page later; the second lies in memory mapped with no
        // access.
        static unsigned char* area;
        if (!area) {
            area = (unsigned char*)mmap(nullptr, 3 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            CHECK(!mmap_failed(area) && mprotect(area + 2 * 4096, 4096, PROT_NONE) == 0);
        }
        int first = s.len < 2 * 4096 ? s.len / 2 + 1 : 2 * 4096;
        if (first > s.len)
            first = s.len;
        unsigned char* src = area + 2 * 4096 - first;
        for (int k = 0; k < first; k++)
            src[k] = data_byte(s.off + k, fill);
        long iov[4] = {(long)src, first, (long)(area + 2 * 4096), s.len - first};
        CHECK(sys(NR_LSEEK, fd, s.off, 0) == s.off);
        long got = sys(NR_WRITEV, fd, (long)iov, s.len > first ? 2 : 1);
        if (got != first)
            printf("    writev of %d+%d at %d gave %ld\n", first, s.len - first, s.off, got);
        CHECK(got == first);
        model_write(s.off, first, fill, true);
        return 0;
    }
    case op::dread: {
        int want = s.off >= model_size ? 0 : (s.off + s.len > model_size ? model_size - s.off : s.len);
        CHECK(sys(NR_PREAD64, dfd, (long)dbuf, s.len, 0, s.off, 0) == want);
        CHECK(memcmp(dbuf, model + s.off, want) == 0);
        return 0;
    }
    case op::falloc:
    case op::keep:
        if (!v.extents) {
            CHECK(fallocate(fd, s.kind == op::keep ? FALLOC_KEEP_SIZE : 0, s.off, s.len) == -EOPNOTSUPP);
            return 0;
        }
        CHECK(fallocate(fd, s.kind == op::keep ? FALLOC_KEEP_SIZE : 0, s.off, s.len) == 0);
        if (s.kind == op::falloc && s.off + s.len > model_size)
            model_size = s.off + s.len;
        return 0;
    case op::trunc:
        CHECK(sys(NR_FTRUNCATE, fd, s.off) == 0);
        if (s.off < model_size)
            memset(model + s.off, 0, model_size - s.off);
        model_size = s.off;
        return 0;
    case op::sync:
        CHECK(sys(NR_FSYNC, fd) == 0);
        CHECK(check_extents(v, fd, model_size) == 0);
        return 0;
    case op::setid: {
        CHECK(sys(NR_FCHMOD, fd, 06777) == 0);
        pid_t pid = fork();
        if (pid == 0) {
            become_nobody_on(1);
            int ufd = open("/mnt/r", O_RDWR);
            exit_(ufd < 0 || perform(v, ufd, dfd, step{op::write, s.off, s.len}, fill, 0) ? 251 : 0);
        }
        int status = -1;
        CHECK(pid > 0 && waitpid(pid, &status, 0) == pid && status == 0);
        apply_effect(v, step{op::write, s.off, s.len}, fill, model_size);
        stat64 st;
        CHECK(stat("/mnt/r", &st) == 0 && (st.st_mode & (S_ISUID | S_ISGID)) == 0);
        return 0;
    }
    case op::pair: {
        step calls[2][PAIR_CALLS];
        pid_t pid[2];
        CHECK(sys(NR_FCHMOD, fd, 06777) == 0);
        for (int half = 0; half < 2; half++) {
            pair_calls(s, half, calls[half]);
            pid[half] = fork();
            if (pid[half] == 0) {
                become_nobody_on(half);
                for (int j = 0; j < PAIR_CALLS; j++)
                    if (perform(v, fd, dfd, calls[half][j], fill + 1 + half * PAIR_CALLS + j, model_size))
                        exit_(251);
                exit_(0);
            }
        }
        int bad = 0;
        for (pid_t p : pid) {
            int status = -1;
            bad |= p <= 0 || waitpid(p, &status, 0) != p || status != 0;
        }
        CHECK(!bad);
        // The halves do not overlap: each half's calls in its own order.
        int size = model_size;
        for (int half = 0; half < 2; half++)
            for (int j = 0; j < PAIR_CALLS; j++)
                apply_effect(v, calls[half][j], fill + 1 + half * PAIR_CALLS + j, size);
        seq_fill += 2 * PAIR_CALLS;
        return 0;
    }
    case op::commits: {
        int err = fsync_under_commits(v, fd, s, fill);
        seq_fill += COMMIT_ROUNDS;
        return err;
    }
    case op::fulldw:
        return direct_write_when_full(v, fd, s, fill);
    case op::race:
        return store_while_direct_write(s, fill);
    case op::fill:
        return fill_with_files(v, s);
    case op::droprace:
        return drop_while_storing(v);
    case op::syncdrop:
        return fsync_while_dropping(v);
    case op::pagestores: {
        int err = stores_from_both_cpus(v, fd, s, fill);
        seq_fill += PAGESTORE_ROUNDS;
        return err;
    }
    case op::rename: {
        int nfd = open("/mnt/n", O_RDWR | O_CREAT | O_TRUNC, 0644);
        CHECK(nfd >= 0 && write(nfd, "n", 1) == 1 && close(nfd) == 0);
        CHECK(sys(NR_RENAME, (long)"/mnt/n", (long)"/mnt/r") == 0);
        renamed = true;
        return 0;
    }
    }
    return 1;
}

// Runs the steps on a new file /mnt/r, opened once buffered and once for
// direct I/O, then checks the file's contents and the volume's counts.
int run_sequence(volume& v, const step* steps, int n)
{
    memset(model, 0, sizeof model);
    model_size = 0;
    renamed = false;
    int fd = open("/mnt/r", O_RDWR | O_CREAT | O_TRUNC, 0644);
    int dfd = open("/mnt/r", O_RDWR | O_DIRECT);
    CHECK(fd >= 0 && dfd >= 0);
    mapped = (volatile unsigned char*)mmap(nullptr, SPAN, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    CHECK(!mmap_failed((void*)mapped));
    for (int k = 0; k < n; k++) {
        int err = apply(v, fd, dfd, steps[k]);
        if (err) {
            printf("    at step %d\n", k);
            return err;
        }
    }
    CHECK(munmap((void*)mapped, SPAN) == 0);
    CHECK(sys(NR_FSYNC, fd) == 0);
    // Every delayed block of the file has been allocated now.
    long delayed = delayed_blocks(v);
    if (delayed)
        printf("    %ld blocks still counted as delayed\n", delayed);
    CHECK(delayed == 0);
    CHECK(check_extents(v, fd, model_size) == 0);

    static unsigned char back[SPAN + 1];
    int got = sys(NR_PREAD64, fd, (long)back, sizeof back, 0, 0, 0);
    CHECK(got == model_size);
    int same = 0;
    while (same < model_size && back[same] == model[same])
        same++;
    if (same < model_size)
        printf("    byte %d reads %02x, not %02x\n", same, back[same], model[same]);
    CHECK(same == model_size);
    close(dfd);
    close(fd);

    // With its last writer gone the file keeps no preallocation: what is
    // not free is exactly what it holds, data and tree blocks.
    stat64 st;
    CHECK(stat("/mnt/r", &st) == 0 && st.st_size == (renamed ? 1 : model_size));
    long used = (long)(st.st_blocks * 512 / v.bsize);
    long free_now = statfs_free("/mnt");
    if (v.base_free - free_now != used)
        printf("    %ld blocks free, %ld before the file, which holds %ld\n", free_now, v.base_free, used);
    CHECK(v.base_free - free_now == used);
    CHECK(sys(NR_UNLINK, (long)"/mnt/r") == 0);
    CHECK(statfs_free("/mnt") == v.base_free);
    CHECK(delayed_blocks(v) == 0);
    return 0;
}

// The letters name the kinds in the order of op, as a failed stream prints them.
static_assert((int)op::syncdrop == 19, "one letter of WRFKPTSVMDCXYZNUGQLB per kind");
constexpr op W = op::write, R = op::dread, F = op::falloc, K = op::keep, P = op::punch, T = op::trunc, S = op::sync,
             V = op::shortw, M = op::store, D = op::dwrite, C = op::setid, X = op::pair, Y = op::commits,
             Z = op::fulldw, N = op::rename, U = op::race, G = op::pagestores, Q = op::fill, L = op::droprace, B = op::syncdrop;

struct sequence {
    const char* name;
    step steps[12];
    int count;
};

// Each names what its calls do to delayed pages; all end in the fsync
// that run_sequence adds.
const sequence table[] = {
    // The direct read writes out one page of the delayed write; both
    // preallocations cover delayed pages and the second also extends
    // into the written one, under a size the truncation raised.
    {"write-dread-falloc-trunc-falloc",
     {{W, 0, 32768}, {R, 20480, 4096}, {F, 2048, 16692}, {T, 38552, 0}, {F, 18432, 8926}}, 5},
    // Preallocation under delayed pages, then a punch and a truncation
    // that drop delayed pages whose blocks the preallocation allocated.
    {"falloc-under-delayed-punch", {{W, 0, 32768}, {F, 0, 32768}, {P, 4096, 8192}}, 3},
    {"falloc-under-delayed-trunc", {{W, 0, 32768}, {F, 2048, 20000}, {T, 6000, 0}}, 3},
    {"keep-under-delayed-trunc", {{W, 0, 20000}, {K, 0, 40960}, {T, 3000, 0}, {W, 10000, 5000}}, 4},
    // A punch and a truncation through pages only partly delayed.
    {"punch-partial-pages", {{W, 1000, 30000}, {P, 3000, 5000}, {W, 6000, 100}, {P, 0, 7000}}, 4},
    {"trunc-partial-page-twice", {{W, 0, 9000}, {T, 5000, 0}, {W, 4500, 3000}, {T, 1025, 0}}, 4},
    // Delayed writes into preallocated space, flushed piece by piece by
    // direct reads.
    {"falloc-then-write-dread",
     {{F, 0, 65536}, {W, 5000, 20000}, {R, 8192, 4096}, {W, 30000, 3000}, {R, 0, 16384}, {P, 12288, 4096}}, 6},
    {"keep-beyond-size-write", {{W, 0, 4096}, {K, 4096, 61440}, {W, 40000, 9000}, {R, 36864, 8192}}, 4},
    // Many small unwritten and written extents: the tree leaves the
    // inode while delayed blocks are converted.
    {"scattered-falloc-writes",
     {{W, 0, 60000}, {F, 1024, 1024}, {F, 5120, 1024}, {F, 9216, 1024}, {F, 13312, 1024}, {F, 17408, 3000},
      {R, 4096, 4096}, {T, 50000, 0}},
     8},
    // A sync in the middle, then the same calls again over written and
    // unwritten blocks.
    {"sync-between", {{W, 0, 16384}, {F, 0, 24576}, {S, 0, 0}, {W, 8192, 12000}, {P, 4096, 10000}, {T, 22000, 0}},
     6},
    // Short copies leave delayed blocks past the size in the page; a
    // truncation upwards then drops them.
    {"short-copy", {{V, 0, 3100}}, 1},
    {"short-copy-trunc-up-write", {{V, 0, 3100}, {T, 3000, 0}, {W, 3072, 100}}, 3},
    {"short-copy-write-over", {{V, 1000, 5000}, {W, 0, 8192}}, 2},
    // The short copy's blocks past the size go at once, before the punch
    // flushes the page, and the truncation upwards brings zeroes into the
    // file there; the blocks a synced and truncated file gave back hold data.
    {"short-copy-punch-trunc-up",
     {{W, 0, 65536}, {S, 0, 0}, {T, 0, 0}, {S, 0, 0}, {V, 35840, 3072}, {P, 33467, 3534}, {T, 66560, 0}},
     7},
    // A punch inside the size drops the short copy's delayed blocks past
    // it from the last page.
    {"short-copy-punch-tail", {{T, 27648, 0}, {V, 20784, 10827}, {P, 27648, 1024}}, 3},
    // Preallocation over delayed blocks and past them; a short write
    // into the preallocated blocks past them, written out apart, and a
    // direct write that falls back to buffered writing over a hole inside
    // the size, which lands in those blocks again.
    {"falloc-over-delayed-short-direct", {{W, 37888, 1166}, {K, 38900, 4737}, {V, 38912, 4096}, {D, 36864, 10240}}, 4},
    // The same blocks written out by a direct read, the page of the
    // short write's last blocks dropped by a direct write beside them, then
    // a buffered write into it, dropped by a truncation or a punch.
    {"falloc-over-delayed-rewrite-trunc",
     {{W, 37888, 1166}, {K, 38900, 4737}, {V, 38912, 4096}, {R, 36864, 8192}, {D, 40960, 1024}, {W, 41984, 100},
      {T, 36000, 0}},
     7},
    {"falloc-over-delayed-rewrite-punch",
     {{W, 37888, 1166}, {K, 38900, 4737}, {V, 38912, 4096}, {R, 36864, 8192}, {D, 40960, 1024}, {W, 41984, 100},
      {P, 36864, 10240}},
     7},
    // Stores through a mapping into holes and over delayed blocks.
    {"store-holes-delayed", {{T, 20000, 0}, {W, 4096, 3000}, {M, 0, 20000}, {P, 2048, 4096}, {M, 1000, 9000}}, 5},
    // The last page is mapped writable while the size ends in its first
    // block; the size then grows over its other blocks, and stores into
    // them must fault again to get their blocks counted as delayed.
    {"store-past-old-end-after-truncate-up",
     {{W, 40960, 1024}, {M, 40960, 1024}, {T, 49152, 0}, {M, 40960, 4096}, {R, 40960, 4096}}, 5},
    {"store-past-old-end-after-falloc",
     {{W, 40960, 1024}, {M, 40960, 1024}, {F, 45056, 4096}, {M, 40960, 4096}, {R, 40960, 4096}}, 5},
    {"store-past-old-end-after-write-on",
     {{W, 40960, 1024}, {M, 40960, 1024}, {W, 49152, 100}, {M, 40960, 4096}, {R, 40960, 4096}}, 5},
    {"store-past-old-end-after-direct-write-on",
     {{W, 40960, 1024}, {M, 40960, 1024}, {D, 49152, 1024}, {M, 40960, 4096}, {R, 40960, 4096}}, 5},
    // Two users at once punch in the two halves of space preallocated
    // under delayed pages: each punch writes out its pages first, and the
    // conversion of one half writes zeroes over the whole unwritten
    // extent while the other half's writeback waits to convert its part.
    {"pair-punch-keep-under-delayed", {{W, 12288, 24576}, {K, 12288, 24576}, {X, 25600, 14336}}, 3},
    // Clusters of several blocks: delayed blocks of one cluster share its
    // reservation.  The first page of a cluster written out alone, the
    // second page's blocks keeping the reservation.
    {"cluster-first-page-out", {{W, 0, 4097}, {R, 0, 1024}}, 2},
    // A truncation inside a page drops the delayed blocks past it only.
    {"cluster-trunc-inside-page", {{W, 0, 8192}, {F, 0, 4096}, {T, 5120, 0}}, 3},
    // Preallocation over one delayed block and one past the size: only the
    // delayed one counts as delayed.
    {"cluster-keep-over-delayed", {{W, 0, 1}, {K, 0, 1025}}, 2},
    // The direct read caches the gap before the written block as a hole;
    // two delayed blocks of one cluster later land in it.
    {"cluster-cached-hole", {{K, 0, 1}, {W, 61440, 1}, {R, 57344, 8192}, {V, 4949, 253}}, 4},
    // The conversion of the first delayed block writes zeroes over the
    // whole preallocated extent, which holds the second one too.
    {"cluster-zeroout-delayed", {{W, 0, 1}, {W, 3072, 1}, {F, 0, 4096}, {W, 16384, 1}}, 4},
    // Each fsync writes out its runs of delayed pages one by one while
    // commits forced from the other CPU pass over the pages of the runs
    // still to come.
    {"fsync-while-commits", {{Y, 0, SPAN}}, 1},
    // The direct write goes past the end of file, into the file's last
    // block and new ones, which the user may not have.
    {"direct-write-full", {{W, 0, 83825}, {S, 0, 0}, {Z, 81920, 12288}}, 3},
    // Stores fault a page in over a cached hole while a direct write
    // allocates its blocks and converts them once written.
    {"store-while-direct-write", {{U, 28672, 0}}, 1},
    // Faults on both CPUs reserve blocks of one cluster at once.
    {"stores-from-both-cpus", {{G, SPAN, 0}}, 1},
    // Files written until the volume is full: reservations for the worst
    // case of the metadata must not keep much of it from them.  The write
    // after them needs an indirect block from blocks the deleted files
    // give back only at the next commit: its write-out fails for want of
    // space once, having taken the indirect block, and is tried again.
    {"fill-with-files-then-write", {{Q, 524288, 0}, {N, 0, 0}, {V, 22528, 4097}}, 3},
    // Short copies that leave reserved blocks past the new end of file:
    // in a file that another was renamed over while it was open, under a
    // direct write that flushes them and goes past them, and under stores
    // and a direct write elsewhere.
    {"rename-over-open-short-copy", {{N, 0, 0}, {V, 22528, 4097}}, 2},
    {"short-copy-direct-write-over", {{V, 70280, 34999}, {D, 23552, 57344}}, 2},
    {"short-copy-stores-direct", {{V, 120202, 890}, {M, 11209, 19051}, {D, 20480, 24576}}, 3},
    // The delayed blocks past a new end of file go, by a short copy or a
    // truncation, while a fault on the other CPU reserves a block of their
    // cluster.
    {"drop-past-end-while-storing", {{L, 0, 0}}, 1},
    // A truncation drops delayed blocks of a cluster while an fsync writes
    // out another delayed block of it.
    {"fsync-while-truncating-cluster", {{B, 0, 0}}, 1},
    // The first delayed block's write-out writes zeroes over the whole
    // preallocated cluster and leaves the other two marked delayed; a
    // preallocation over the second must keep its mark, or the third's
    // write-out gives the cluster's reservation back and the second's
    // finds none.
    {"cluster-keep-over-zeroed-delayed",
     {{W, 0, 1}, {W, 4096, 1}, {W, 8192, 1}, {F, 0, 16384}, {R, 0, 1024}, {K, 4096, 1024}, {R, 8192, 1024}},
     7},
};

u32 rng_state;

u32 rnd(u32 n)
{
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 17;
    rng_state ^= rng_state << 5;
    return rng_state % n;
}

// A random call within the span: offsets on block boundaries half of the
// time, direct reads always on them.
step random_step()
{
    static const op kinds[] = {W, W, W, R, F, K, P, T, S, V, M, M, D, C, X};
    step s;
    s.kind = kinds[rnd(sizeof kinds / sizeof kinds[0])];
    s.off = (int)rnd(SPAN / 2);
    s.len = 1 + (int)rnd(rnd(2) ? 4096 : SPAN / 4);
    if (s.kind == R || rnd(2)) {
        s.off &= ~1023;
        s.len = (s.len + 1023) & ~1023;
    }
    if (s.kind == T)
        s.len = 0;
    return s;
}

int number_after(const char* text, const char* key, int fallback)
{
    const char* p = strstr(text, key);
    if (!p)
        return fallback;
    int n = 0;
    for (p += strlen(key); *p >= '0' && *p <= '9'; p++)
        n = n * 10 + (*p - '0');
    return n;
}

volume volumes[] = {{"sda", 1024, true, 1, 0},
                    {"sdb1", 4096, true, 1, 0},
                    {"sdb2", 1024, false, 1, 0},
                    {"sdb3", 1024, true, 16, 0}};

int mount_volume(volume& v)
{
    char dev[32], path[64];
    snprintf(dev, sizeof dev, "/dev/%s", v.dev);
    umount("/mnt");  // left mounted by a case that failed
    CHECK(mount(dev, "/mnt", "ext4") == 0);
    // Allocations take inode preallocations only, which the file gives
    // back when it is closed: the free count then shows exactly what the
    // file holds.
    snprintf(path, sizeof path, "/sys/fs/ext4/%s/mb_stream_req", v.dev);
    CHECK(write_text(path, "0") == 1);
    v.base_free = statfs_free("/mnt");
    CHECK(v.base_free > 0);
    return 0;
}

int test_table()
{
    for (volume& v : volumes) {
        CHECK(mount_volume(v) == 0);
        for (const sequence& s : table) {
            int err = run_sequence(v, s.steps, s.count);
            if (err) {
                printf("    sequence %s on %s\n", s.name, v.dev);
                return err;
            }
        }
        CHECK(umount("/mnt") == 0);
    }
    return 0;
}

int test_random_mix()
{
    static char cmdline[512];
    CHECK(slurp("/proc/cmdline", cmdline, sizeof cmdline) > 0);
    int streams = number_after(cmdline, "resv_streams=", 200);
    int seed = number_after(cmdline, "resv_seed=", 1);
    for (volume& v : volumes) {
        CHECK(mount_volume(v) == 0);
        for (int k = 0; k < streams; k++) {
            rng_state = (u32)(seed * 7919 + k * 104729 + v.bsize * v.cluster) | 1;
            step steps[12];
            int n = 3 + (int)rnd(10);
            for (int j = 0; j < n; j++)
                steps[j] = random_step();
            int err = run_sequence(v, steps, n);
            if (err) {
                printf("    stream %d (seed %d) on %s:", k, seed, v.dev);
                for (int j = 0; j < n; j++)
                    printf(" %c:%d+%d", "WRFKPTSVMDCXYZNUGQLB"[(int)steps[j].kind], steps[j].off, steps[j].len);
                printf("\n");
                return err;
            }
        }
        CHECK(umount("/mnt") == 0);
    }
    return 0;
}

const test_case cases[] = {
    {"table", test_table},
    {"random_mix", test_random_mix},
};

}  // namespace

int main(int, char**, char**)
{
    if (mount("devtmpfs", "/dev", "devtmpfs") || mkdir("/mnt") || mkdir("/proc") || mount("proc", "/proc", "proc") ||
        mkdir("/sys") || mount("sysfs", "/sys", "sysfs")) {
        printf("ext4-resv tests: set-up failed\n");
        return 100;
    }
    return run_cases("ext4-resv", cases);
}
