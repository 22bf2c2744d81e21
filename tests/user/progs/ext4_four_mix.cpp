// Four ordinary users, two on each CPU, making random calls on six shared
// ext4 files (resvcheck.py): opens (also for direct I/O and truncating),
// closes, reads and writes (also direct, also from and into shared
// mappings, also cut short by a source that faults), every fallocate mode
// and some that are none, truncations, fsync and fdatasync, shared
// mappings with stores, msync, madvise and munmap, renames and unlinks of
// the names, FIEMAP, sync and syncfs.  A worker a signal ends (a store past
// an end another worker truncated) is replaced.  The only invariants: no
// kernel report and no hang (the host watches both), and once the files
// are deleted after a stream the free count is what it was before it and
// no block is counted as delayed; at the end e2fsck -fn finds the volumes
// clean.  "four_streams=N four_seed=S four_calls=C" on the command line
// (C calls a stream, shared by the four workers).
#include "ext4_campaign.h"

namespace {

using namespace campaign;

constexpr int WORKERS = 4, FILES = 6, SLOTS = 4, MAPS = 2;
constexpr int SPAN = 192 * 1024;
constexpr long NR_SYNCFS = 4342;
constexpr int MADV_RANDOM = 1, MADV_DONTNEED = 4, O_APPEND = 8;

struct progress {
    volatile int calls;  // made so far in the stream, by all workers
    int limit;
};

void file_name(char* out, int size, int k) { snprintf(out, size, "/mnt/f%d", k); }

struct mapping {
    volatile unsigned char* addr;
    int len;
};

unsigned char buf[SPAN] __attribute__((aligned(4096)));

int random_off() { return rnd(4) ? (int)rnd(SPAN) & ~(rnd(2) ? 4095 : 0) : (int)rnd(SPAN); }
int random_len() { return rnd(2) ? 1 + (int)rnd(4096) : rnd(2) ? 4096 * (1 + (int)rnd(16)) : 1 + (int)rnd(SPAN / 2); }

// One worker's calls until the stream's count is reached.
[[noreturn]] void work(progress* p, unsigned char* area, u32 seed)
{
    rng_state = seed | 1;
    int fds[SLOTS] = {-1, -1, -1, -1};
    mapping maps[MAPS] = {};
    char path[32], other[32];
    static const int modes[] = {0,
                                FALLOC_KEEP_SIZE,
                                FALLOC_PUNCH_HOLE | FALLOC_KEEP_SIZE,
                                FALLOC_PUNCH_HOLE,
                                FALLOC_ZERO_RANGE,
                                FALLOC_ZERO_RANGE | FALLOC_KEEP_SIZE,
                                FALLOC_COLLAPSE_RANGE,
                                FALLOC_INSERT_RANGE,
                                0x40};
    while (__atomic_fetch_add(&p->calls, 1, __ATOMIC_RELAXED) < p->limit) {
        int s = (int)rnd(SLOTS), m = (int)rnd(MAPS), fd = fds[s];
        file_name(path, sizeof path, (int)rnd(FILES));
        switch (rnd(22)) {
        case 0:
        case 1: {
            int flags = O_RDWR | O_CREAT | (rnd(3) ? 0 : O_DIRECT) | (rnd(10) ? 0 : O_TRUNC) | (rnd(12) ? 0 : O_APPEND);
            if (fd >= 0)
                close(fd);
            fds[s] = open(path, flags, 0644);
            break;
        }
        case 2:
            if (fd >= 0)
                close(fd);
            fds[s] = -1;
            break;
        case 3:
        case 4: {
            int off = random_off(), len = random_len();
            if (off + len > SPAN)
                len = SPAN - off;
            for (int k = 0; k < len; k++)
                buf[k] = data_byte(off + k, (int)seed);
            pwrite(fd, buf, len, off);
            break;
        }
        case 5:
            pread(fd, buf, random_len(), random_off());
            break;
        case 6: {
            // The source runs into a page with no access or one not mapped.
            int first = 1 + (int)rnd(4096), len = first + 1 + (int)rnd(8192);
            long iov[4] = {(long)(area + 4096 - first), first, (long)(area + (rnd(2) ? 4096 : 2 * 4096)), len};
            sys(NR_LSEEK, fd, random_off(), 0);
            sys(NR_WRITEV, fd, (long)iov, 2);
            break;
        }
        case 7:
            fallocate(fd, modes[rnd(sizeof modes / sizeof modes[0])], random_off(), random_len());
            break;
        case 8:
            sys(NR_FTRUNCATE, fd, random_off());
            break;
        case 9:
            sys(rnd(2) ? NR_FSYNC : NR_FDATASYNC, fd);
            break;
        case 10:
            if (maps[m].addr)
                munmap((void*)maps[m].addr, maps[m].len);
            maps[m].len = 4096 * (1 + (int)rnd(SPAN / 4096));
            maps[m].addr = (volatile unsigned char*)mmap(nullptr, maps[m].len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (mmap_failed((void*)maps[m].addr))
                maps[m].addr = nullptr;
            break;
        case 11:
            if (maps[m].addr)
                munmap((void*)maps[m].addr, maps[m].len);
            maps[m].addr = nullptr;
            break;
        case 12:
        case 13:
            // Stores past the end another worker truncated to end this
            // worker with SIGBUS; another takes its place.
            if (maps[m].addr) {
                int off = (int)rnd(maps[m].len), len = 1 + (int)rnd(rnd(2) ? 64 : 8192);
                for (int k = off; k < off + len && k < maps[m].len; k++)
                    maps[m].addr[k] = data_byte(k, (int)seed);
            }
            break;
        case 14:
            if (maps[m].addr)
                sys(NR_MSYNC, (long)maps[m].addr, maps[m].len, rnd(2) ? 4 : 1);  // MS_SYNC or MS_ASYNC
            break;
        case 15:
            if (maps[m].addr)
                sys(NR_MADVISE, (long)maps[m].addr, maps[m].len, rnd(2) ? MADV_RANDOM : MADV_DONTNEED);
            break;
        case 16:
            // Direct I/O between a file and a shared mapping of a file.
            if (maps[m].addr) {
                int off = (int)rnd(maps[m].len) & ~4095, len = 4096 * (1 + (int)rnd(8));
                if (off + len > maps[m].len)
                    len = maps[m].len - off;
                if (rnd(2))
                    pread(fd, (void*)(maps[m].addr + off), len, random_off() & ~4095);
                else
                    pwrite(fd, (const void*)(maps[m].addr + off), len, random_off() & ~4095);
            }
            break;
        case 17:
            file_name(other, sizeof other, (int)rnd(FILES));
            sys(NR_RENAME, (long)path, (long)other);
            break;
        case 18:
            if (!rnd(3))
                sys(NR_UNLINK, (long)path);
            break;
        case 19: {
            long long at, len;
            delayed_extent(fd, 0, SPAN, &at, &len);
            break;
        }
        case 20:
            if (rnd(2))
                sys(NR_SYNCFS, fd);
            else if (!rnd(4))
                sys(NR_SYNC);
            break;
        default:
            sys(NR_TRUNCATE, (long)path, random_off());
            break;
        }
    }
    exit_(0);
    __builtin_unreachable();
}

pid_t start_worker(progress* p, int k, u32 seed)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (!become_nobody_on(k % 2))
            exit_(250);
        unsigned char* area =
            (unsigned char*)mmap(nullptr, 3 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mmap_failed(area) || mprotect(area + 4096, 4096, PROT_NONE) || munmap(area + 2 * 4096, 4096))
            exit_(251);
        for (int j = 0; j < 4096; j++)
            area[j] = (unsigned char)(j * 7 + 1);
        work(p, area, seed);
    }
    return pid;
}

struct target {
    const volume* v;
    bool full;
    long base_free;
};

void delete_files()
{
    char path[32];
    for (int k = 0; k < FILES; k++) {
        file_name(path, sizeof path, k);
        sys(NR_UNLINK, (long)path);
    }
}

int lives;  // workers started in the stream

// One stream: the four workers until the calls are made (each replaced
// as often as a signal ends it), then the files deleted and the counts.
fail run_stream(const target& t, progress* p, int seed, int pass, int stream, int calls)
{
    p->calls = 0;
    p->limit = calls;
    pid_t pids[WORKERS];
    lives = 0;
    for (int k = 0; k < WORKERS; k++)
        pids[k] = start_worker(p, k, (u32)(seed * 7919 + stream * 104729 + pass * 15485863 + k * 1009 + lives++ * 65537));
    // Calls that stop for a minute mean a hang: the tasks that wait are
    // printed once, and the host's watch ends the boot.
    int last_calls = -1, quiet = 0;
    for (int alive = WORKERS; alive;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid < 0)
            break;
        if (pid == 0) {
            long ts[2] = {0, 100 * 1000000};
            sys(nr::nanosleep, (long)ts, 0);
            quiet = p->calls == last_calls ? quiet + 1 : 0;
            last_calls = p->calls;
            if (quiet == 600) {
                printf("    no call for a minute in stream %d after %d calls; the tasks that wait:\n", stream,
                       last_calls);
                print_stuck_tasks();
            }
            continue;
        }
        for (int k = 0; k < WORKERS; k++) {
            if (pids[k] != pid)
                continue;
            if (wifsignaled(status) && p->calls < p->limit) {
                pids[k] = start_worker(p, k, (u32)(seed * 7919 + stream * 104729 + pass * 15485863 + k * 1009 +
                                                    lives++ * 65537));
            } else {
                if (!wifsignaled(status) && wexitstatus(status))
                    printf("    worker %d ended with status 0x%x\n", k, status);
                pids[k] = 0;
                alive--;
            }
        }
    }
    delete_files();
    long free_now = statfs_free("/mnt");
    if (free_now != t.base_free)
        printf("    %ld blocks free once the files are deleted, %ld before them\n", free_now, t.base_free);
    FAILS(fail::free_delete, free_now == t.base_free);
    long delayed = delayed_blocks(*t.v);
    if (delayed)
        printf("    %ld blocks counted as delayed once the files are deleted\n", delayed);
    FAILS(fail::delayed_delete, delayed == 0);
    return fail::none;
}

bool start_pass(target& t, int pass)
{
    t.v = &pass_volume(pass);
    t.full = pass_full(pass);
    if (mount_volume(*t.v) || sys(NR_CHMOD, (long)"/mnt", 0777))
        return false;
    delete_files();
    sys(NR_UNLINK, (long)"/mnt/after-cut");
    if (t.full) {
        long cluster = (long)t.v->bsize * t.v->cluster;
        if (fill_volume(SPAN > 4 * cluster ? SPAN : 4 * cluster))
            return false;
    } else {
        sys(NR_UNLINK, (long)"/mnt/filler");
    }
    t.base_free = statfs_free("/mnt");
    return t.base_free > 0;
}

void run_mix(const orders& o, int seed, int streams, int calls)
{
    progress* p = (progress*)shared_page(4096);
    for (int pass = o.pass; p && pass < o.last; pass++) {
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
            fail kind = run_stream(t, p, seed, pass, k, calls);
            count(kind);
            if (kind != fail::none) {
                printf("    stream %d (seed %d, %d calls) on %s%s\n", k, seed, calls, t.v->dev,
                       t.full ? " nearly full" : "");
                report_failure(kind, pass, k);
                if (unmount_volume(*t.v) || mount_volume(*t.v)) {
                    printf("    the volume %s could not be mounted again\n", t.v->dev);
                    break;
                }
                t.base_free = statfs_free("/mnt");
            }
            printf("ext4 campaign: at %d %d (%d calls, %d workers)\n", pass, k + 1, calls, lives);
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
        printf("ext4-four-mix: set-up failed\n");
        return 100;
    }
    orders o = read_orders();
    if (int status; !recovered_then(o, &status))
        return status;
    run_mix(o, (o.seed ? o.seed : setting("four", "seed", 1)), setting("four", "streams", 2), setting("four", "calls", 1000));
    print_summary();
    return 0;
}
