// Two ordinary users pinned to the two CPUs on shared ext4 files
// (resvcheck.py): each stream makes /mnt/a and /mnt/b, 128 KiB each, and
// two processes work on them at once, the first in the lower 64 KiB of
// both, the second in the upper, with stores through shared mappings of
// both files, writes whose source faults (a page mapped with no access, a
// page not mapped at all), direct writes over buffered pages (also from a
// mapping of the other file), direct reads into shared mappings of the
// file itself and of the other one, every fallocate mode (keeping the size,
// punching holes; zeroing, collapsing and inserting ranges are refused),
// truncations of /mnt/a within the second half, renames of new files over
// /mnt/b while both hold it open, and fsyncs, each followed by FIEMAP.
// After every call each process reads its halves back: a punched range
// reads zeroes, nothing another call or the other CPU did shows; after a
// fsync FIEMAP shows no delayed extent in its halves.  At the stream's end
// both files are fsync'd and read back whole, FIEMAP shows nothing written
// past their ends, no block may be counted as delayed, the free count must match what the files hold, and deleting
// them must give it all back.  Some streams end in a power cut right after
// their fsyncs: the host then compares /mnt/a, kept, with what was fsync'd.
// "pair_streams=N pair_seed=S pair_calls=C pair_cut_every=E" on the command
// line.
#include "ext4_campaign.h"

namespace {

using namespace campaign;

constexpr int HALF = 64 * 1024, SPAN = 2 * HALF;
constexpr int MAX_CALLS = 64;

// W write; M stores through the mapping; V a write whose source faults
// (variant 0: writev into a page mapped with no access, 1: into an
// unmapped page, 2: one buffer running into the page with no access);
// D direct write (variant 1: its source the other file's mapping at the
// same offset); R direct read into a mapping at the same offset (variant 0:
// the file's own, 1: the other file's); K fallocate keeping the size, F
// fallocate, P punch, Z zero range, C collapse range, I insert range; T
// truncation of /mnt/a (second half only); N a new file renamed over
// /mnt/b; S fsync.
constexpr char ALL_KINDS[] = "WWWMMVVDDRRKFPPZCITNSS";
const char* kinds = ALL_KINDS;

struct call {
    char kind;
    char file;  // 0: /mnt/a, 1: /mnt/b
    char variant;
    int off, len;
};

// What a process keeps of the files: both files' bytes (its halves are
// the part it answers for) and /mnt/a's size (the second process alone
// changes it, never below HALF).
struct shared_state {
    unsigned char bytes[2][SPAN];
    int size_a;
    volatile int calls;  // made by both processes, for the watch on a hang
};

// The calls of one process; all of them within its halves.
int make_calls(int seed, int pass, int stream, int half, int ncalls, call* out)
{
    rng_state = (u32)(seed * 7919 + stream * 104729 + pass * 15485863 + half * 32452843) | 1;
    int from = half * HALF;
    for (int k = 0; k < ncalls; k++) {
        call& c = out[k];
        c.kind = kinds[rnd(strlen(kinds))];
        c.file = (char)rnd(2);
        c.variant = (char)rnd(3);
        c.off = from + (int)rnd(HALF);
        c.len = 1 + (int)rnd(rnd(2) ? 4096 : HALF / 2);
        if (rnd(2)) {
            c.off &= ~1023;
            c.len = (c.len + 1023) & ~1023;
        }
        if (c.kind == 'D' || c.kind == 'R' || c.kind == 'C' || c.kind == 'I') {
            // Whole pages: a block of either size stays in the half.
            c.off &= ~4095;
            c.len = (c.len + 4095) & ~4095;
        }
        if (c.off + c.len > from + HALF)
            c.len = from + HALF - c.off;
        if (c.kind == 'T') {
            c.file = 0;
            c.off = HALF + (int)rnd(HALF + 1);
        }
    }
    return ncalls;
}

void print_calls(const call* calls, int n)
{
    for (int k = 0; k < n; k++)
        printf(" %c%c%d:%d+%d", calls[k].kind, "ab"[(int)calls[k].file], calls[k].variant, calls[k].off, calls[k].len);
    printf("\n");
}

// One process's view while it runs its calls.
struct worker {
    const volume* v;
    bool full;
    int half, from, to;
    int fd[2], dfd[2];
    volatile unsigned char* map[2];
    shared_state* st;
    unsigned char* area;  // two pages, the second with no access, then an unmapped one
    long result;          // what the last call returned, for a failure's report
};

unsigned char buf[SPAN] __attribute__((aligned(4096)));

int end_of(const worker& w, int file) { return file == 0 && w.half == 1 ? w.st->size_a : w.to; }

void model_write(worker& w, int file, int off, int len, int fill)
{
    for (int k = off; k < off + len; k++)
        w.st->bytes[file][k] = data_byte(k, fill);
    if (file == 0 && w.half == 1 && len > 0 && off + len > w.st->size_a)
        w.st->size_a = off + len;
}

bool count_ok(const worker& w, long got, int want)
{
    return got == want || (w.full && (got == -ENOSPC || (got >= 0 && got < want)));
}

// Reads the process's half of the file back and compares it with what
// the calls left there.
fail verify(worker& w, int file, const char* after)
{
    static unsigned char back[SPAN];
    int end = end_of(w, file);
    int want = end - w.from;
    int got = pread(w.fd[file], back, HALF, w.from);
    if (got != want)
        printf("    %s: /mnt/%c reads %d bytes at %d, not %d\n", after, "ab"[file], got, w.from, want);
    FAILS(fail::size, got == want);
    for (int k = 0; k < want; k++)
        if (back[k] != w.st->bytes[file][w.from + k]) {
            printf("    %s: byte %d of /mnt/%c reads %02x, not %02x\n", after, w.from + k, "ab"[file], back[k],
                   w.st->bytes[file][w.from + k]);
            return fail::content;
        }
    return fail::none;
}

fail check_fiemap(int fd, int from, int len, const char* what)
{
    long long at = 0, length = 0;
    bool delayed = delayed_extent(fd, from, len, &at, &length);
    if (delayed)
        printf("    FIEMAP shows %lld bytes at %lld of %s delayed after fsync\n", length, at, what);
    FAILS(fail::fiemap, !delayed);
    return fail::none;
}

// A punch that ran out of space may have zeroed any part of its range.
void adopt_punched(worker& w, int file, int off, int len)
{
    static unsigned char back[SPAN];
    int got = pread(w.fd[file], back, len, off);
    for (int k = 0; k < got; k++)
        if (!back[k])
            w.st->bytes[file][off + k] = 0;
}

fail apply(worker& w, const call& c, int fill)
{
    int f = c.file, o = 1 - f;
    int end = end_of(w, f);
    switch (c.kind) {
    case 'W': {
        for (int k = 0; k < c.len; k++)
            buf[k] = data_byte(c.off + k, fill);
        long got = pwrite(w.fd[f], buf, c.len, c.off);
        w.result = got;
        FAILS(fail::call, count_ok(w, got, c.len));
        model_write(w, f, c.off, got > 0 ? (int)got : 0, fill);
        return fail::none;
    }
    case 'M': {
        int to = c.off + c.len < end ? c.off + c.len : end;
        if (to <= c.off)
            return fail::none;
        int stopped = store_bytes(w.map[f], c.off, to, fill, w.full);
        w.result = stopped;
        FAILS(fail::call, stopped == to || (w.full && stopped >= c.off));
        model_write(w, f, c.off, stopped - c.off, fill);
        return fail::none;
    }
    case 'V': {
        // The first buffer ends where the faulting memory begins.
        int first = c.len / 2 + 1 < 4096 ? c.len / 2 + 1 : 4096;
        unsigned char* bad = c.variant == 1 ? w.area + 2 * 4096 : w.area + 4096;
        unsigned char* src = w.area + 4096 - first;
        for (int k = 0; k < first; k++)
            src[k] = data_byte(c.off + k, fill);
        long got;
        if (c.variant == 2) {
            got = pwrite(w.fd[f], src, c.len, c.off);
        } else {
            long iov[4] = {(long)src, first, (long)bad, c.len - first};
            FAILS(fail::call, sys(NR_LSEEK, w.fd[f], c.off, 0) == c.off);
            got = sys(NR_WRITEV, w.fd[f], (long)iov, 2);
        }
        w.result = got;
        if (got == -EFAULT)
            got = 0;
        if (!(got >= 0 && got <= first) && !(w.full && got == -ENOSPC))
            printf("    a write of %d bytes at %d, %d of them readable, gave %ld\n", c.len, c.off, first, got);
        FAILS(fail::call, (got >= 0 && got <= first) || (w.full && got == -ENOSPC));
        model_write(w, f, c.off, got > 0 ? (int)got : 0, fill);
        return fail::none;
    }
    case 'D': {
        const void* src = buf;
        if (c.variant == 1) {
            // The other file's bytes at the same offsets, read through its
            // mapping while the direct write pins its pages.
            src = (const void*)(w.map[o] + c.off);
            int oend = end_of(w, o);
            if (c.off + c.len > oend)
                return fail::none;
        } else {
            for (int k = 0; k < c.len; k++)
                buf[k] = data_byte(c.off + k, fill);
        }
        long got = pwrite(w.dfd[f], src, c.len, c.off);
        w.result = got;
        FAILS(fail::call, count_ok(w, got, c.len));
        if (got > 0) {
            if (c.variant == 1)
                for (int k = c.off; k < c.off + got; k++)
                    w.st->bytes[f][k] = w.st->bytes[o][k];
            else
                model_write(w, f, c.off, (int)got, fill);
            if (f == 0 && w.half == 1 && c.off + got > w.st->size_a)
                w.st->size_a = c.off + (int)got;
        }
        return fail::none;
    }
    case 'R': {
        // Into the file's own pages, or the other file's, at the offsets read.
        int dest = c.variant == 1 ? o : f;
        int dend = end_of(w, dest);
        // Whole blocks are read: the destination's bytes past the source's
        // end would take whatever the block held there.
        int want = c.len;
        if (c.off + want > end || c.off + want > dend)
            return fail::none;
        long got = pread(w.dfd[f], (void*)(w.map[dest] + c.off), c.len, c.off);
        w.result = got;
        FAILS(fail::call, got == want || (w.full && ((got >= 0 && got < want) || got == -ENOSPC || got == -EFAULT)));
        if (dest != f && got > 0)
            for (int k = c.off; k < c.off + got; k++)
                w.st->bytes[dest][k] = w.st->bytes[f][k];
        return fail::none;
    }
    case 'K':
    case 'F':
    case 'P':
    case 'Z':
    case 'C':
    case 'I': {
        static const struct {
            char kind;
            int mode;
        } modes[] = {{'K', FALLOC_KEEP_SIZE},
                     {'F', 0},
                     {'P', FALLOC_PUNCH_HOLE | FALLOC_KEEP_SIZE},
                     {'Z', FALLOC_ZERO_RANGE},
                     {'C', FALLOC_COLLAPSE_RANGE},
                     {'I', FALLOC_INSERT_RANGE}};
        int mode = 0;
        for (auto& m : modes)
            if (m.kind == c.kind)
                mode = m.mode;
        int len = c.len;
        // A plain preallocation stays within what the half's size allows.
        if (c.kind == 'F' && !(f == 0 && w.half == 1) && c.off + len > end)
            len = end - c.off;
        if (len <= 0)
            return fail::none;
        int err = fallocate(w.fd[f], mode, c.off, len);
        w.result = err;
        // Indirect maps take punches only; clusters refuse them.
        bool refused = c.kind == 'Z' || c.kind == 'C' || c.kind == 'I' || (c.kind != 'P' && !w.v->extents) ||
                       (c.kind == 'P' && w.v->cluster > 1);
        if (refused ? err != -EOPNOTSUPP : !(err == 0 || (w.full && err == -ENOSPC)))
            printf("    fallocate(%d, %d+%d) gave %d\n", mode, c.off, len, err);
        FAILS(fail::call, refused ? err == -EOPNOTSUPP : err == 0 || (w.full && err == -ENOSPC));
        if (refused)
            return fail::none;
        if (c.kind == 'P') {
            int to = c.off + len < end ? c.off + len : end;
            if (err)
                adopt_punched(w, f, c.off, to - c.off);
            else if (to > c.off)
                memset(w.st->bytes[f] + c.off, 0, to - c.off);
        }
        if (c.kind == 'F' && f == 0 && w.half == 1) {
            long long size = file_size(w.fd[0]);
            FAILS(fail::size, size >= w.st->size_a && size <= SPAN);
            w.st->size_a = (int)size;
        }
        return fail::none;
    }
    case 'T':
        if (w.half != 1)
            return fail::none;
        FAILS(fail::call, sys(NR_FTRUNCATE, w.fd[0], c.off) == 0);
        if (c.off < w.st->size_a)
            memset(w.st->bytes[0] + c.off, 0, w.st->size_a - c.off);
        w.st->size_a = c.off;
        return fail::none;
    case 'N': {
        // A new file of one byte, then a write into it cut short by an
        // unmapped page, fsync'd and checked, renamed over /mnt/b while
        // both processes hold the old one open and mapped.
        char path[32];
        snprintf(path, sizeof path, "/mnt/n%d", w.half);
        int nfd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
        FAILS(fail::call, nfd >= 0);
        unsigned char one = data_byte(0, fill);
        FAILS(fail::call, pwrite(nfd, &one, 1, 0) == 1 || w.full);
        int first = c.len / 2 + 1 < 4096 ? c.len / 2 + 1 : 4096;
        unsigned char* src = w.area + 4096 - first;
        for (int k = 0; k < first; k++)
            src[k] = data_byte(c.off + k, fill);
        long iov[4] = {(long)src, first, (long)(w.area + 2 * 4096), c.len};
        FAILS(fail::call, sys(NR_LSEEK, nfd, c.off, 0) == c.off);
        long got = sys(NR_WRITEV, nfd, (long)iov, 2);
        FAILS(fail::call, (got >= 0 && got <= first) || got == -EFAULT || (w.full && got == -ENOSPC));
        FAILS(fail::call, fsync(nfd) == 0);
        fail kind = check_fiemap(nfd, 0, SPAN, path);
        if (kind != fail::none) {
            printf("    the write of %d bytes at %d, %d of them readable, gave %ld; the size is %lld\n", c.len, c.off,
                   first, got, file_size(nfd));
            return kind;
        }
        FAILS(fail::call, sys(NR_RENAME, (long)path, (long)"/mnt/b") == 0);
        close(nfd);
        return fail::none;
    }
    case 'S': {
        FAILS(fail::call, fsync(w.fd[f]) == 0);
        return check_fiemap(w.fd[f], w.from, end - w.from, f ? "/mnt/b" : "/mnt/a");
    }
    }
    return fail::call;
}

// One process: open and map both files, run the calls, each followed by
// reading its halves back.
int run_worker(const volume& v, bool full, int half, const call* calls, int n, shared_state* st, int fill_base)
{
    if (!become_nobody_on(half))
        return (int)fail::call;
    worker w{&v, full, half, half * HALF, half * HALF + HALF, {}, {}, {}, st, nullptr, 0};
    const char* names[2] = {"/mnt/a", "/mnt/b"};
    for (int f = 0; f < 2; f++) {
        w.fd[f] = open(names[f], O_RDWR);
        w.dfd[f] = open(names[f], O_RDWR | O_DIRECT);
        if (w.fd[f] < 0 || w.dfd[f] < 0)
            return (int)fail::call;
        w.map[f] = (volatile unsigned char*)mmap(nullptr, SPAN, PROT_READ | PROT_WRITE, MAP_SHARED, w.fd[f], 0);
        if (mmap_failed((void*)w.map[f]))
            return (int)fail::call;
    }
    w.area = (unsigned char*)mmap(nullptr, 3 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mmap_failed(w.area) || mprotect(w.area + 4096, 4096, PROT_NONE) || munmap(w.area + 2 * 4096, 4096))
        return (int)fail::call;
    for (int k = 0; k < n; k++) {
        __atomic_fetch_add(&st->calls, 1, __ATOMIC_RELAXED);
        w.result = 0;
        fail kind = apply(w, calls[k], fill_base + k);
        for (int f = 0; f < 2 && kind == fail::none; f++)
            kind = verify(w, f, "after the call");
        if (kind != fail::none) {
            printf("    process %d at call %d (which gave %ld):", half, k, w.result);
            print_calls(calls + k, 1);
            return (int)kind;
        }
    }
    return 0;
}

struct target {
    const volume* v;
    bool full;
    long base_free;
};

long blocks_of(const char* path, const volume& v)
{
    stat64 st;
    return stat(path, &st) ? 0 : (long)(st.st_blocks * 512 / v.bsize);
}

constexpr const char* stream_files[] = {"/mnt/a", "/mnt/b", "/mnt/n0", "/mnt/n1"};

// The stream's end: both files fsync'd and read back whole, the counts,
// and the files deleted (or /mnt/a kept and the power cut).
fail finish(const target& t, int fd[2], shared_state* st, bool cut, int pass, int stream)
{
    const volume& v = *t.v;
    static unsigned char back[SPAN + 1];
    for (int f = 0; f < 2; f++) {
        FAILS(fail::call, fsync(fd[f]) == 0);
        int size = f == 0 ? st->size_a : SPAN;
        bad_extent e;
        bool bad = find_bad_extent(fd[f], 0, 2 * SPAN, size, v.bsize, &e);
        if (bad)
            printf("    FIEMAP shows %lld bytes at %lld of /mnt/%c (flags %x) %s after fsync, size %d\n", e.length,
                   e.at, "ab"[f], e.flags, e.delayed() ? "delayed" : "written past the end of file", size);
        FAILS(fail::fiemap, !bad);
        int got = pread(fd[f], back, sizeof back, 0);
        if (got != size)
            printf("    /mnt/%c reads %d bytes, not %d\n", "ab"[f], got, size);
        FAILS(fail::size, got == size);
        for (int k = 0; k < size; k++)
            if (back[k] != st->bytes[f][k]) {
                printf("    byte %d of /mnt/%c reads %02x, not %02x\n", k, "ab"[f], back[k], st->bytes[f][k]);
                return fail::content;
            }
    }
    long delayed = delayed_blocks(v);
    if (delayed)
        printf("    %ld blocks still counted as delayed\n", delayed);
    FAILS(fail::delayed, delayed == 0);
    close(fd[0]);
    close(fd[1]);
    fd[0] = fd[1] = -1;
    long used = 0;
    for (const char* path : stream_files)
        used += blocks_of(path, v);
    long free_now = statfs_free("/mnt");
    if (t.base_free - free_now != used)
        printf("    %ld blocks free, %ld before the stream, whose files hold %ld\n", free_now, t.base_free, used);
    FAILS(fail::free_fsync, t.base_free - free_now == used);
    if (cut) {
        fail kind = drop_oldest_kept(v);
        if (kind != fail::none)
            return kind;
        char name[32], path[48];
        snprintf(name, sizeof name, "k%d-%d", pass, stream);
        snprintf(path, sizeof path, "/mnt/%s", name);
        FAILS(fail::call, sys(NR_RENAME, (long)"/mnt/a", (long)path) == 0 && sync_dir("/mnt") == 0);
        announce_keep(v, name, st->bytes[0], st->size_a);
        await_cut(v, pass, stream, counts.streams + 1);
    }
    for (const char* path : stream_files)
        sys(NR_UNLINK, (long)path);
    free_now = statfs_free("/mnt");
    if (free_now != t.base_free)
        printf("    %ld blocks free once the files are deleted, %ld before them\n", free_now, t.base_free);
    FAILS(fail::free_delete, free_now == t.base_free);
    delayed = delayed_blocks(v);
    if (delayed)
        printf("    %ld blocks counted as delayed once the files are deleted\n", delayed);
    FAILS(fail::delayed_delete, delayed == 0);
    return fail::none;
}

fail run_stream(const target& t, const call (*calls)[MAX_CALLS], int n, bool cut, int pass, int stream)
{
    shared_state* st = (shared_state*)shared_page(sizeof(shared_state));
    FAILS(fail::call, st != nullptr);
    memset(st, 0, sizeof *st);
    int fd[2];
    const char* names[2] = {"/mnt/a", "/mnt/b"};
    for (int f = 0; f < 2; f++) {
        fd[f] = open(names[f], O_RDWR | O_CREAT | O_TRUNC, 0666);
        FAILS(fail::call, fd[f] >= 0 && sys(NR_FTRUNCATE, fd[f], SPAN) == 0);
        FAILS(fail::call, sys(NR_FCHOWN, fd[f], NOBODY, NOBODY) == 0);
    }
    st->size_a = SPAN;
    pid_t pid[2];
    for (int half = 0; half < 2; half++) {
        pid[half] = fork();
        if (pid[half] == 0)
            exit_(run_worker(*t.v, t.full, half, calls[half], n, st, stream * 256 + half * 128));
    }
    // Calls that stop for a minute mean a hang: the tasks that wait are
    // printed once, and the host's watch ends the boot.
    int status[2] = {-1, -1};
    bool ended[2] = {pid[0] <= 0, pid[1] <= 0};
    for (int last = -1, quiet = 0; !ended[0] || !ended[1];) {
        for (int half = 0; half < 2; half++)
            if (!ended[half]) {
                pid_t got = waitpid(pid[half], &status[half], WNOHANG);
                ended[half] = got != 0;
                if (got < 0)
                    status[half] = -1;
            }
        if (ended[0] && ended[1])
            break;
        long ts[2] = {0, 100 * 1000000};
        sys(nr::nanosleep, (long)ts, 0);
        quiet = st->calls == last ? quiet + 1 : 0;
        last = st->calls;
        if (quiet == 600) {
            printf("    no call for a minute in stream %d after %d calls; the tasks that wait:\n", stream, last);
            print_stuck_tasks();
        }
    }
    fail worst = fail::none;
    for (int half = 0; half < 2; half++) {
        if (pid[half] <= 0 || status[half] == -1 || wifsignaled(status[half])) {
            printf("    process %d ended with status 0x%x\n", half, status[half]);
            worst = fail::crash;
        } else if (wexitstatus(status[half]) && worst == fail::none) {
            int code = wexitstatus(status[half]);
            worst = code < (int)fail::count ? (fail)code : fail::crash;
        }
    }
    if (worst == fail::none)
        worst = finish(t, fd, st, cut, pass, stream);
    close(fd[0]);
    close(fd[1]);
    munmap(st, sizeof(shared_state));
    return worst;
}

bool start_pass(target& t, int pass)
{
    t.v = &pass_volume(pass);
    t.full = pass_full(pass);
    if (mount_volume(*t.v))
        return false;
    if (sys(NR_CHMOD, (long)"/mnt", 0777))
        return false;
    for (const char* path : stream_files)
        sys(NR_UNLINK, (long)path);
    sys(NR_UNLINK, (long)"/mnt/after-cut");
    if (t.full) {
        long cluster = (long)t.v->bsize * t.v->cluster;
        if (fill_volume(2 * SPAN > 4 * cluster ? 2 * SPAN : 4 * cluster))
            return false;
    } else {
        sys(NR_UNLINK, (long)"/mnt/filler");
    }
    t.base_free = statfs_free("/mnt");
    return t.base_free > 0;
}

void run_mix(const orders& o, int seed, int streams, int ncalls, int cut_every)
{
    for (int pass = o.pass; pass < o.last; pass++) {
        int first = pass == o.pass ? o.stream : 0;
        int last = o.kind == order_kind::one ? first + 1 : streams;
        if (first >= last)
            continue;
        printf("ext4 campaign: pass %d %s%s from %d\n", pass, pass_volume(pass).dev, pass_full(pass) ? "-full" : "",
               first);
        target t{};
        if (!start_pass(t, pass)) {
            count(fail::mount);
            report_failure(fail::mount, pass, first);
            continue;
        }
        for (int k = first; k < last; k++) {
            static call calls[2][MAX_CALLS];
            for (int half = 0; half < 2; half++)
                make_calls(seed, pass, k, half, ncalls, calls[half]);
            bool cut = cut_every && rnd(1u << 30) % (u32)cut_every == 0;
            if (cut || o.trace)
                for (int half = 0; half < 2; half++) {
                    printf("ext4 campaign: calls %s k%d-%d:", t.v->dev, pass, k);
                    print_calls(calls[half], ncalls);
                }
            fail kind = run_stream(t, calls, ncalls, cut, pass, k);
            count(kind);
            if (kind != fail::none) {
                for (int half = 0; half < 2; half++) {
                    printf("    stream %d (seed %d) on %s%s, process %d:", k, seed, t.v->dev,
                           t.full ? " nearly full" : "", half);
                    print_calls(calls[half], ncalls);
                }
                report_failure(kind, pass, k);
                for (const char* path : stream_files)
                    sys(NR_UNLINK, (long)path);
                if (unmount_volume(*t.v) || mount_volume(*t.v)) {
                    printf("    the volume %s could not be mounted again\n", t.v->dev);
                    break;
                }
            }
            t.base_free = statfs_free("/mnt");
            if (k % 20 == 19)
                printf("ext4 campaign: at %d %d\n", pass, k + 1);
        }
        if (t.full)
            sys(NR_UNLINK, (long)"/mnt/filler");
        if (unmount_volume(*t.v))
            printf("    umount of %s failed\n", t.v->dev);
        if (o.kind == order_kind::one)
            break;
    }
}

}  // namespace

int main(int, char**, char**)
{
    if (set_up_root()) {
        printf("ext4-pair-mix: set-up failed\n");
        return 100;
    }
    orders o = read_orders();
    if (int status; !recovered_then(o, &status))
        return status;
    int ncalls = setting("pair", "calls", 16);
    if (o.kinds[0])
        kinds = o.kinds;
    run_mix(o, (o.seed ? o.seed : setting("pair", "seed", 1)), setting("pair", "streams", 20), ncalls < MAX_CALLS ? ncalls : MAX_CALLS,
            setting("pair", "cut_every", 0));
    print_summary();
    return 0;
}
