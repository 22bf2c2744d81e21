// A file's end on every disk filesystem (fileends.py boots it once per
// volume on the first SATA disk and names the filesystem and the suite on
// the console):
// - "dio": direct reads and writes at, across and past the end and after
//   truncations, against a byte model of the file (POSIX's results: a read
//   ends at the end of the file, a write past it leaves zeros in the gap);
//   the result, the size and the bytes are checked cached, after fsync,
//   after the last close and after a remount; and truncations to sizes
//   inside a page on CPU 1 while CPU 0's fsync writes the pages out;
// - "unlinked": files unlinked while open and written on past their end,
//   with another file written meanwhile, as root and with the unlinked
//   file a user's (uid 65534): every call returns what POSIX gives, the
//   other file keeps its bytes after a remount, and the unlinked file's
//   blocks come back at its last close.
// Each case leaves a file for the host, announced as "file-ends: keep NAME
// SIZE HASH" (FNV-1a of the bytes), which the host's tools read back.
#include "ext4_campaign.h"

namespace {

using namespace campaign;

constexpr int MAXSIZE = 96 * 1024;
constexpr int PAGE = 4096;
alignas(PAGE) unsigned char dbuf[MAXSIZE];
unsigned char model[MAXSIZE];
unsigned char got[MAXSIZE];
int model_size;
char fstype[16];

unsigned char fill_byte(int pos, int fill) { return (unsigned char)((pos * 7 + (pos >> 9) + fill * 37) | 1); }

unsigned fnv(const unsigned char* p, int n)
{
    unsigned h = 2166136261u;
    for (int k = 0; k < n; k++)
        h = (h ^ p[k]) * 16777619u;
    return h;
}

const char* mount_data() { return !strcmp(fstype, "hfs") || !strcmp(fstype, "vfat") ? "umask=0" : nullptr; }

int remount()
{
    if (umount("/mnt"))
        return -1;
    return mount("/dev/sda", "/mnt", fstype, 0, mount_data());
}

void model_write(int off, int len, int fill)
{
    for (int k = model_size; k < off; k++)
        model[k] = 0;
    for (int k = 0; k < len; k++)
        model[off + k] = fill_byte(off + k, fill);
    if (off + len > model_size)
        model_size = off + len;
}

void model_truncate(int size)
{
    for (int k = model_size; k < size; k++)
        model[k] = 0;
    model_size = size;
}

// The bytes at [off, off + n) of buf against the model; the first that
// differs is printed with the length of its run.
bool matches(const char* when, const unsigned char* buf, int off, int n)
{
    for (int k = 0; k < n; k++) {
        if (buf[k] == model[off + k])
            continue;
        int run = 1;
        while (k + run < n && buf[k + run] != model[off + k + run])
            run++;
        printf("    %s: %d bytes from %d differ (read %02x, written %02x)\n", when, run, off + k, buf[k],
               model[off + k]);
        return false;
    }
    return true;
}

// The whole file as a buffered and as a direct read see it, and its size.
bool file_matches(const char* when, int fd, int dfd)
{
    long long size = file_size(fd);
    if (size != model_size) {
        printf("    %s: size %lld, written %d\n", when, size, model_size);
        return false;
    }
    int n = pread(fd, got, MAXSIZE, 0);
    if (n != model_size) {
        printf("    %s: a read of the file gives %d of %d\n", when, n, model_size);
        return false;
    }
    if (!matches(when, got, 0, n))
        return false;
    int whole = (model_size + PAGE - 1) / PAGE * PAGE + PAGE;
    n = pread(dfd, dbuf, whole, 0);
    if (n != model_size) {
        printf("    %s: a direct read of %d gives %d of %d\n", when, whole, n, model_size);
        return false;
    }
    return matches(when, dbuf, 0, n);
}

void keep(const char* name)
{
    printf("file-ends: keep %s %d %08x\n", name, model_size, fnv(model, model_size));
}

// The file of /mnt/NAME as the volume holds it after a remount, then kept
// for the host.
int matches_after_remount(const char* path)
{
    CHECK(remount() == 0);
    int fd = open(path, O_RDONLY);
    int dfd = open(path, O_RDONLY | O_DIRECT);
    CHECK(fd >= 0 && dfd >= 0);
    CHECK(file_matches("after a remount", fd, dfd));
    close(dfd);
    close(fd);
    keep(path + 5);
    return 0;
}

// ---------------------------------------------------------------------------
// Direct I/O against the size.

enum class op : char { none, bwrite, dwrite, dread, truncate, fsync, fdatasync };
struct step {
    op what;
    int off, len;
};
constexpr int MAXSTEPS = 6;
struct dio_case {
    const char* name;
    step steps[MAXSTEPS];
    bool closed_first = false;  // closed and opened again before the fsync
};

constexpr op BW = op::bwrite, DW = op::dwrite, DR = op::dread, TR = op::truncate, FS = op::fsync, FD = op::fdatasync;

// The sizes are the ones the faults showed at: an end inside a block, one
// block past it, and the allocation blocks of 512 bytes, 1 KiB and 4 KiB.
constexpr dio_case dio_cases[] = {
    {"write_from_the_end_block", {{BW, 0, 14732}, {FD, 0, 0}, {DW, 12288, 12288}, {FS, 0, 0}}},
    {"write_from_the_end_block_far", {{BW, 0, 47441}, {FD, 0, 0}, {DW, 45056, 12288}, {FS, 0, 0}}},
    {"write_over_the_end_block", {{BW, 0, 14732}, {FS, 0, 0}, {DW, 12288, 4096}}},
    {"sector_across_the_end", {{BW, 0, 14732}, {FS, 0, 0}, {DW, 14336, 512}}},
    {"sector_past_the_end_in_its_block", {{BW, 0, 14732}, {FS, 0, 0}, {DW, 15360, 512}}},
    {"write_past_a_truncation", {{BW, 0, 46787}, {BW, 32768, 12288}, {FS, 0, 0}, {TR, 43380, 0}, {DW, 45056, 4096}}},
    {"write_blocks_past_a_truncation", {{BW, 0, 20000}, {FS, 0, 0}, {TR, 10000, 0}, {DW, 12288, 4096}}},
    {"write_leaving_a_gap", {{BW, 0, 16899}, {DW, 24576, 4096}}},
    {"write_far_past_the_end", {{BW, 0, 16899}, {FS, 0, 0}, {DW, 49152, 4096}}},
    {"write_into_an_empty_file", {{DW, 8192, 4096}}},
    {"read_across_the_end", {{BW, 0, 16899}, {DR, 16384, 8192}, {FS, 0, 0}, {DR, 16384, 8192}}},
    {"read_past_a_whole_block_end", {{BW, 0, 16384}, {FS, 0, 0}, {DR, 0, 20480}}},
    {"read_a_block_past_the_end", {{BW, 0, 8192}, {DR, 4096, 8192}}},
    {"read_a_short_file", {{BW, 0, 4684}, {DR, 0, 8192}, {FS, 0, 0}, {DR, 0, 8192}}},
    {"read_a_tiny_file", {{BW, 0, 100}, {FS, 0, 0}, {DR, 0, 4096}}},
    {"read_from_past_the_end", {{BW, 0, 5000}, {FS, 0, 0}, {DR, 8192, 4096}}},
    // The last close on its own, with no fsync before it.
    {"write_from_the_end_block_closed", {{BW, 0, 14732}, {FD, 0, 0}, {DW, 12288, 12288}}, true},
    {"write_from_the_end_block_unsynced_closed", {{BW, 0, 14732}, {DW, 12288, 12288}}, true},
    {"write_past_a_truncation_closed", {{BW, 0, 46787}, {BW, 32768, 12288}, {TR, 43380, 0}, {DW, 45056, 4096}}, true},
};
constexpr int NDIO = sizeof dio_cases / sizeof dio_cases[0];

const char* op_name(op what)
{
    constexpr const char* names[] = {"nothing", "write", "direct write", "direct read", "ftruncate", "fsync", "fdatasync"};
    return names[(int)what];
}

// One step on the file, its result against POSIX's.
bool run_step(const step& s, int fd, int dfd, int fill)
{
    int want = s.len, ret = 0;
    switch (s.what) {
    case op::bwrite:
    case op::dwrite: {
        // A direct write's buffer is aligned.
        unsigned char* buf = s.what == op::dwrite ? dbuf : got;
        for (int k = 0; k < s.len; k++)
            buf[k] = fill_byte(s.off + k, fill);
        ret = pwrite(s.what == op::dwrite ? dfd : fd, buf, s.len, s.off);
        model_write(s.off, s.len, fill);
        break;
    }
    case op::dread:
        want = s.off >= model_size ? 0 : (s.len < model_size - s.off ? s.len : model_size - s.off);
        ret = pread(dfd, dbuf, s.len, s.off);
        if (ret == want && !matches("the direct read", dbuf, s.off, ret))
            return false;
        break;
    case op::truncate:
        want = 0;
        ret = sys(NR_FTRUNCATE, fd, s.off);
        model_truncate(s.off);
        break;
    case op::none:
        break;
    case op::fsync:
    case op::fdatasync:
        want = 0;
        ret = sys(s.what == op::fsync ? NR_FSYNC : NR_FDATASYNC, fd);
        break;
    }
    if (ret != want) {
        printf("    %s of %d at %d gives %d, POSIX %d\n", op_name(s.what), s.len, s.off, ret, want);
        return false;
    }
    return true;
}

int run_dio_case(int n)
{
    const dio_case& c = dio_cases[n];
    char path[32];
    snprintf(path, sizeof path, "/mnt/d%d", n);
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    int dfd = open(path, O_RDWR | O_DIRECT);
    CHECK(fd >= 0 && dfd >= 0);
    model_size = 0;
    for (int k = 0; k < MAXSTEPS && c.steps[k].what != op::none; k++)
        if (!run_step(c.steps[k], fd, dfd, k + 1))
            return 1;
    CHECK(file_matches("cached", fd, dfd));
    if (c.closed_first) {
        close(dfd);
        close(fd);
        fd = open(path, O_RDWR);
        dfd = open(path, O_RDONLY | O_DIRECT);
        CHECK(fd >= 0 && dfd >= 0);
        CHECK(file_matches("after the last close, before any fsync", fd, dfd));
    }
    CHECK(fsync(fd) == 0);
    CHECK(file_matches("after fsync", fd, dfd));
    close(dfd);
    close(fd);
    fd = open(path, O_RDWR);
    dfd = open(path, O_RDONLY | O_DIRECT);
    CHECK(fd >= 0 && dfd >= 0);
    CHECK(file_matches("after the last close", fd, dfd));
    close(dfd);
    close(fd);
    return matches_after_remount(path);
}

// ---------------------------------------------------------------------------
// Truncations beside write-out: CPU 0 cuts the file to an end inside a page
// (its blocks then the size's to the byte), dirties its pages through a
// shared mapping after the cache dropped them (read in again without
// buffers, so that the write-out maps them block by block) and fsyncs it,
// while CPU 1 cuts it to a size inside its first page, each round at an
// offset of its own from the fsync's start, so that the cut lands anywhere
// in the write-out.  The write-out must neither map a page the cut left
// wholly past the end nor allocate a block past it: every fsync and cut
// gives 0, and the bytes are the model's.

// FAT writes pages that reclaim stripped block by block through the shared
// write-out, where a cut beside it met the fault in rounds 59 and 101; HFS
// and HFS+ read such pages back with their buffers, and ext4 has its own
// write-out (the shared loop itself: ktest-bdev's mpage rows): fewer rounds
// there.
constexpr int CUT_ROUNDS = 160, CUT_ROUNDS_ELSEWHERE = 40;
// The offsets, in turns of a spin loop: up to 5/6 of it the cut after the
// fsync's start, the rest before it.
constexpr unsigned CUT_SPIN = 19000;
constexpr long NR_FADVISE64_64 = 4254;
constexpr int POSIX_FADV_DONTNEED = 4;

void spin(unsigned turns)
{
    for (; turns; turns--)
        asm volatile("");
}

struct cutter {
    int fd;
    volatile int round, done, stop;
    volatile int size, result;
    volatile unsigned delay;
};

int cut_on_cpu1(void* arg)
{
    auto* c = static_cast<cutter*>(arg);
    pin_to(1);
    for (int seen = 0; !c->stop;) {
        if (c->round == seen)
            continue;
        seen = c->round;
        spin(c->delay);
        c->result = sys(NR_FTRUNCATE, c->fd, c->size);
        c->done = seen;
    }
    return 0;
}

bool pages_without_buffers(int fd, int size)
{
    if (fsync(fd) || sys(NR_FADVISE64_64, fd, 0, 0, 0, 0, 0, POSIX_FADV_DONTNEED))
        return false;
    int len = (size + PAGE - 1) / PAGE * PAGE;
    auto* map = static_cast<volatile unsigned char*>(mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (mmap_failed((void*)map))
        return false;
    for (int at = 0; at < size; at += PAGE)
        map[at] = model[at];
    return munmap((void*)map, len) == 0;
}

int run_cut_case()
{
    constexpr char path[] = "/mnt/cut-beside-fsync";
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    int dfd = open(path, O_RDWR | O_DIRECT);
    CHECK(fd >= 0 && dfd >= 0 && pin_to(0));
    model_size = 0;
    static cutter c;
    c = {fd, 0, 0, 0, 0, 0, 0};
    uthread::thread t;
    CHECK(uthread::spawn(&t, cut_on_cpu1, &c) > 0);
    rng_state = 0x2545f491;
    int failed = 0;
    int rounds = !strcmp(fstype, "vfat") ? CUT_ROUNDS : CUT_ROUNDS_ELSEWHERE;
    for (int round = 1; round <= rounds && !failed; round++) {
        int end = PAGE * (1 + (int)rnd(3)) + 1 + (int)rnd(PAGE - 1);
        int cut = 1 + (int)rnd(PAGE - 1);
        if (!run_step({op::bwrite, 0, end + PAGE}, fd, dfd, round) ||
            !run_step({op::truncate, end, 0}, fd, dfd, round) || !pages_without_buffers(fd, end)) {
            failed++;
            break;
        }
        int offset = (int)rnd(CUT_SPIN) - (int)CUT_SPIN * 5 / 6;
        c.size = cut;
        c.delay = offset < 0 ? -offset : 0;
        c.round = round;
        spin(offset > 0 ? offset : 0);
        int synced = fsync(fd);
        while (c.done != round) {
        }
        model_truncate(cut);
        if (synced || c.result) {
            printf("    round %d: the fsync of %d bytes gives %d, the cut to %d beside it %d\n", round, end, synced,
                   cut, c.result);
            failed++;
        }
    }
    c.stop = 1;
    uthread::join(&t);
    CHECK(pin_to(-1) && !failed);
    CHECK(file_matches("cached", fd, dfd));
    CHECK(fsync(fd) == 0);
    close(dfd);
    close(fd);
    return matches_after_remount(path);
}

// ---------------------------------------------------------------------------
// Files unlinked while open.

struct unlinked_case {
    const char* name;
    int off1, len1;  // written before the unlink
    bool synced;     // fsync'd before it
    int off2, len2;  // written after it; len2 0: ftruncate to off2, -1: closed before it
    bool rsrc;       // the resource fork is the one written (HFS+ and HFS)
};

constexpr unlinked_case unlinked_cases[] = {
    {"write_past_the_end", 3000, 1000, false, 8000, 500, false},
    {"write_past_the_end_from_0", 0, 1000, false, 8000, 500, false},
    {"write_past_the_end_from_1", 1, 1000, false, 8000, 500, false},
    {"write_past_the_end_from_512", 512, 1000, false, 8000, 500, false},
    {"write_past_the_end_from_1000", 1000, 1000, false, 8000, 500, false},
    {"write_at_0_synced", 0, 4096, true, 0, 100, false},
    {"write_at_0", 0, 4096, false, 0, 100, false},
    {"write_far_past_the_end_synced", 0, 20000, true, 40000, 3000, false},
    {"grow_by_ftruncate", 0, 6000, true, 30000, 0, false},
    {"resource_fork_written_past_the_end", 0, 4096, true, 8000, 3000, true},
    {"resource_fork_unsynced", 3000, 1000, false, 8000, 500, true},
    {"resource_fork_closed_unsynced", 0, 9000, false, 0, -1, true},
};
constexpr int NUNLINKED = sizeof unlinked_cases / sizeof unlinked_cases[0];
constexpr int YSIZE = 65536;

bool as_user(unsigned uid) { return sys(NR_SETRESUID, -1, uid, -1) == 0; }

int run_unlinked_case(int n)
{
    const unlinked_case& c = unlinked_cases[n % NUNLINKED];
    bool nobody = n >= NUNLINKED;
    char xpath[32], ypath[32];
    snprintf(xpath, sizeof xpath, "/mnt/pub/x%d", n);
    snprintf(ypath, sizeof ypath, "/mnt/y%d", n);
    // After a sync: HFS+ gives each tree a spare copy at its first commit.
    sys(NR_SYNC);
    long free_before = statfs_free("/mnt");

    CHECK(!nobody || as_user(NOBODY));
    int fd = open(xpath, O_RDWR | O_CREAT | O_TRUNC, 0700);
    if (c.rsrc && fd >= 0) {
        char rpath[40];
        snprintf(rpath, sizeof rpath, "%s/rsrc", xpath);
        int rfd = open(rpath, O_RDWR);
        close(fd);
        fd = rfd;
        if (fd < 0 && strcmp(fstype, "hfs") && strcmp(fstype, "hfsplus")) {
            // No resource forks here: the case is the plain file's.
            printf("file-ends: no resource fork (%d)\n", fd);
            fd = open(xpath, O_RDWR);
        }
    }
    CHECK(fd >= 0);
    model_size = 0;
    CHECK(run_step({op::bwrite, c.off1, c.len1}, fd, -1, 1));
    if (c.synced)
        CHECK(fsync(fd) == 0);
    // A file closed before the unlink goes with it, its pages still cached.
    bool closed = c.len2 < 0;
    if (closed) {
        CHECK(close(fd) == 0);
        long free_held = statfs_free("/mnt");
        CHECK(sys(NR_UNLINK, (long)xpath) == 0);
        sys(NR_SYNC);
        long free_gone = statfs_free("/mnt");
        if (free_gone <= free_held) {
            printf("    free blocks %ld before the unlink, %ld after it\n", free_held, free_gone);
            return 1;
        }
    } else {
        CHECK(sys(NR_UNLINK, (long)xpath) == 0);
    }
    CHECK(!nobody || as_user(0));

    // Another file, root's, takes blocks while the unlinked one is open.
    static unsigned char y[YSIZE];
    for (int k = 0; k < YSIZE; k++)
        y[k] = fill_byte(k, 9);
    int yfd = open(ypath, O_RDWR | O_CREAT | O_TRUNC, 0644);
    CHECK(yfd >= 0 && pwrite(yfd, y, YSIZE, 0) == YSIZE && fsync(yfd) == 0 && close(yfd) == 0);

    if (!closed) {
        CHECK(!nobody || as_user(NOBODY));
        if (c.len2)
            CHECK(run_step({op::bwrite, c.off2, c.len2}, fd, -1, 2));
        else
            CHECK(run_step({op::truncate, c.off2, 0}, fd, -1, 2));
        CHECK(file_size(fd) == model_size);
        CHECK(pread(fd, got, MAXSIZE, 0) == model_size && matches("the unlinked file", got, 0, model_size));
        CHECK(fsync(fd) == 0);
        CHECK(pread(fd, got, MAXSIZE, 0) == model_size &&
              matches("the unlinked file after fsync", got, 0, model_size));
        long free_open = statfs_free("/mnt");
        CHECK(close(fd) == 0);
        CHECK(!nobody || as_user(0));
        sys(NR_SYNC);
        long free_closed = statfs_free("/mnt");
        if (free_closed <= free_open) {
            printf("    free blocks %ld while open, %ld after the last close\n", free_open, free_closed);
            return 1;
        }
    }

    // The other file's bytes, cached and from the disk.
    for (int k = 0; k < YSIZE; k++)
        model[k] = y[k];
    model_size = YSIZE;
    for (int pass = 0; pass < 2; pass++) {
        if (pass)
            CHECK(remount() == 0);
        yfd = open(ypath, O_RDONLY);
        int ydfd = open(ypath, O_RDONLY | O_DIRECT);
        CHECK(yfd >= 0 && ydfd >= 0);
        CHECK(file_matches(pass ? "the other file after a remount" : "the other file", yfd, ydfd));
        close(ydfd);
        close(yfd);
    }
    stat64 st;
    CHECK(stat(xpath, &st) < 0);
    // Without the other file the volume is back where it was.
    if (n == NUNLINKED - 1 || n == 2 * NUNLINKED - 1) {
        keep(ypath + 5);
    } else {
        CHECK(sys(NR_UNLINK, (long)ypath) == 0);
        sys(NR_SYNC);
        long free_after = statfs_free("/mnt");
        if (free_after != free_before) {
            printf("    free blocks %ld before, %ld after both files went\n", free_before, free_after);
            return 1;
        }
    }
    return 0;
}

int run_numbered(const char* title, int count, int (*fn)(int), const char* (*name)(int))
{
    int failed = 0;
    printf("%s tests: start\n", title);
    for (int k = 0; k < count; k++) {
        int status = -1;
        pid_t pid = fork();
        if (pid == 0)
            exit_(fn(k));
        if (pid < 0 || waitpid(pid, &status, 0) != pid)
            status = -1;
        printf("%s: %s %s\n", title, name(k), status == 0 ? "ok" : "FAILED");
        failed += status != 0;
    }
    printf("%s tests: %d passed, %d failed\n", title, count - failed, failed);
    return failed;
}

int run_dio_or_cut_case(int n) { return n < NDIO ? run_dio_case(n) : run_cut_case(); }

const char* dio_name(int n) { return n < NDIO ? dio_cases[n].name : "cut_beside_fsync"; }

const char* unlinked_name(int n)
{
    static char name[64];
    snprintf(name, sizeof name, "%s%s", unlinked_cases[n % NUNLINKED].name, n >= NUNLINKED ? "_as_nobody" : "");
    return name;
}

}  // namespace

int main(int, char**, char**)
{
    static char line[64];
    printf("file-ends: orders?\n");
    int n = 0;
    while (n < (int)sizeof line - 1 && read(0, line + n, 1) == 1 && line[n] != '\n')
        n++;
    line[n] = 0;
    char suite[16];
    int k = 0, j = 0;
    while (line[k] && line[k] != ' ' && j < (int)sizeof suite - 1)
        suite[j++] = line[k++];
    suite[j] = 0;
    while (line[k] == ' ')
        k++;
    for (j = 0; line[k] > ' ' && j < (int)sizeof fstype - 1;)
        fstype[j++] = line[k++];
    fstype[j] = 0;

    if (mount("devtmpfs", "/dev", "devtmpfs") || mkdir("/mnt") ||
        mount("/dev/sda", "/mnt", fstype, 0, mount_data())) {
        printf("file-ends: set-up failed (%s on %s)\n", suite, fstype);
        return 1;
    }
    if (!strcmp(suite, "dio")) {
        run_numbered("file-ends", NDIO + 1, run_dio_or_cut_case, dio_name);
    } else {
        // Open to the user on every filesystem: a mode where the volume
        // keeps one, the mount's umask where it does not.
        CHECK(mkdir("/mnt/pub", 0777) == 0);
        sys(NR_CHMOD, (long)"/mnt/pub", 0777);
        run_numbered("file-ends", 2 * NUNLINKED, run_unlinked_case, unlinked_name);
    }
    printf("file-ends: umount %d\n", umount("/mnt"));
    return 0;
}
