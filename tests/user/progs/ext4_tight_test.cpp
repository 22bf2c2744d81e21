// Nearly full ext4 volumes with metadata checksums, in one data mode, while
// ordinary users change one file and its neighbours from both CPUs at once
// (tightcheck.py boots it once per mode on fresh volumes: sda1 1 KiB
// blocks, sda2 4 KiB, sda3 1 KiB in 16 KiB clusters, sda4 4 KiB in 64 KiB
// clusters; and, for rounds ended by SIGKILL, sda5 4 KiB in 64 KiB
// clusters with 256 inodes, where the user is left 13 blocks; the root
// directory belongs to uid 65534).  Each round a filler leaves the user no
// room, P (preallocated in four pieces that fill the extent tree's root)
// is written into while the other CPU commits (the fsync must return 0
// within 2 s), then the filler leaves the user 64 KiB, and then, on files
// F and G whose inodes share a table block:
//   stores (CPU 0): through shared mappings of F and G, msync now and
//     then, a new process after each SIGBUS (no room, or past a cut end);
//   buffered (CPU 0): writes and reads of F and G, attributes of F set
//     (small ones in the inode, large ones in a block of their own) and
//     removed, its mode and times changed;
//   direct (CPU 1): direct writes and reads of F in 1 KiB steps, punches,
//     preallocations (keeping the size or not), zeroed ranges, and F cut
//     down and grown up;
//   syncer (CPU 1): fsync or fdatasync of F every 2 ms, and between them G
//     cut and grown, written and fsync'd, and small new files written and
//     renamed over each other or deleted in the same directory.
// No call may fail but for want of room (ENOSPC), a refusal the volume
// gives (EOPNOTSUPP for punches of clusters) or a missing attribute; the
// volume must stay writable.  After each round it must unmount, and
// mounted again every file must be read whole (so every inode and tree
// block is read and its checksum checked) and F and G hold what the cache
// held.  The host checks the console for kernel reports (a checksum
// that fails, an aborted journal) and runs e2fsck -fn on every volume.
//
// The host's order on the console: "MODE SEED MS ROUNDS [VOLUMES [KILL
// WAIT]]", MODE one of ordered, journal, writeback and nodelalloc, MS the
// running time of a round, ROUNDS the rounds on each volume, VOLUMES a mask
// of the volumes to run (bit 0 sda1; all when left out), KILL (ms) ends
// each round in SIGKILL to every worker, each of which must be gone within
// it, and WAIT (ms) is the longest any call of the load may take.  The host may cut the power
// while the load runs ("load running" starts it); "recover MODE 0 0 1
// VOLUMES" then mounts the volumes (the journal replayed), reads every
// file and unmounts them.
#include "ext4_workers.h"

namespace {

using namespace workers;

constexpr long NR_RENAME = 4038, NR_FDATASYNC = 4152, NR_MSYNC = 4144, NR_FCHMOD = 4094, NR_UTIMENSAT = 4316,
               NR_FSETXATTR = 4226, NR_FGETXATTR = 4229, NR_FREMOVEXATTR = 4235, NR_FSTAT64 = 4215;
constexpr int O_DIRECT = 0x8000, O_NOATIME = 0x40000;
constexpr int ENOENT = 2, EISDIR = 21, ENODATA = 61, EOPNOTSUPP = 122;
constexpr int FALLOC_KEEP_SIZE = 1, FALLOC_PUNCH_HOLE = 2, FALLOC_ZERO_RANGE = 0x10;
constexpr int MS_SYNC = 4;
constexpr int PAGE = 4096, STEP = 1024;
constexpr int F_MAX = 64 * 1024, G_MAX = 16 * 1024, GIVE_BACK = 64 * 1024;

// The blocks statfs leaves an ordinary user (f_bavail of o32's record).
long user_room(const char* dir)
{
    unsigned int buf[32];
    return sys(NR_STATFS, (long)dir, (long)buf) ? -1 : buf[7];
}

int file_size(int fd)
{
    stat64 st;
    return sys(NR_FSTAT64, fd, (long)&st) ? -1 : (int)st.st_size;
}

const volume volumes[] = {{"/dev/sda1", "/mnt/a", "1k"},
                          {"/dev/sda2", "/mnt/b", "4k"},
                          {"/dev/sda3", "/mnt/c", "1k-clusters"},
                          {"/dev/sda4", "/mnt/d", "4k-clusters"},
                          {"/dev/sda5", "/mnt/e", "4k-clusters-full"}};
// The room the filler leaves the user on each volume: on the last, 13
// blocks, less than one cluster.
const int give_back[] = {GIVE_BACK, GIVE_BACK, GIVE_BACK, GIVE_BACK, 13 * PAGE};
static_assert(sizeof give_back / sizeof give_back[0] == sizeof volumes / sizeof volumes[0]);

constexpr data_mode modes[] = {{"ordered", "errors=remount-ro"},
                               {"journal", "data=journal,errors=remount-ro"},
                               {"writeback", "data=writeback,errors=remount-ro"},
                               {"nodelalloc", "nodelalloc,errors=remount-ro"}};

const data_mode* mode;
u32 seed = 1;
int round_ms = 3000, rounds = 1;
int volume_mask;  // the volumes to run, one bit each; 0: all
int kill_bound_ms;  // a round ends in SIGKILL to all, which each must meet within this; 0: a stop flag
int wait_bound_ms;  // no call of the load may take longer; 0: no bound
bool recovering;  // the boot after a power cut: the volumes are only read
const volume* vol;
int vol_round;

char f_path[48], g_path[48], p_path[48], filler_path[48];

// What the workers count, in memory they share with the parent.
struct counts {
    volatile int calls;
    volatile int no_room;
    volatile int longest_ms;       // the longest wait of any call of the round
    const char* volatile longest;  // and that call (the same text in every fork)
};
counts* tally;

// A call's result: 0 or a count is fine, and so is no room, or a refusal
// the caller names; anything else fails the worker, with what it was.
bool fine(long ret, const char* what, int refusal = 0, int refusal2 = 0)
{
    if (ret >= 0 || ret == -refusal || ret == -refusal2) {
        __atomic_add_fetch(&tally->calls, 1, __ATOMIC_RELAXED);
        return true;
    }
    if (ret == -ENOSPC) {
        __atomic_add_fetch(&tally->calls, 1, __ATOMIC_RELAXED);
        __atomic_add_fetch(&tally->no_room, 1, __ATOMIC_RELAXED);
        return true;
    }
    printf("    %s %s round %d: %s gave %ld\n", mode->name, vol->name, vol_round, what, ret);
    return false;
}

void note_wait(long start, const char* what)
{
    int took = (int)(now_ms() - start);
    if (took > tally->longest_ms) {
        tally->longest_ms = took;
        tally->longest = what;
    }
}

#define CALL(expr, ...)                                \
    do {                                               \
        long start_ = now_ms();                        \
        long ret_ = (expr);                            \
        note_wait(start_, #expr);                      \
        if (!fine(ret_, #expr, ##__VA_ARGS__))         \
            return 1;                                  \
    } while (0)

u32 worker_state(int worker) { return (seed * 2654435761u) ^ (vol_round * 40503u) ^ (worker * 977u) ^ 0x9e3779b9u; }

unsigned char data_byte(int pos, int fill) { return (unsigned char)(pattern_byte(pos, fill) | 1); }

void fill_buf(unsigned char* buf, int off, int len, int fill)
{
    for (int k = 0; k < len; k++)
        buf[k] = data_byte(off + k, fill);
}

// ---------------------------------------------------------------------------
// The workers.

// Stores into the pages of F and G below their sizes, a child at a time: a
// store that finds no room, or a page past an end another worker cut, ends
// the child with SIGBUS.
int store_child(u32 state)
{
    int f = open(f_path, O_RDWR), g = open(g_path, O_RDWR);
    auto* fm = (volatile unsigned char*)mmap(nullptr, F_MAX, PROT_READ | PROT_WRITE, MAP_SHARED, f, 0);
    auto* gm = (volatile unsigned char*)mmap(nullptr, G_MAX, PROT_READ | PROT_WRITE, MAP_SHARED, g, 0);
    if (f < 0 || g < 0 || mmap_failed((void*)fm) || mmap_failed((void*)gm))
        return 1;
    for (u32 n = 0; !ctl->stop; n++) {
        int fsize = file_size(f), gsize = file_size(g);
        for (int p = 0; p * PAGE < fsize && p * PAGE < F_MAX; p++)
            fm[p * PAGE + rnd(state, PAGE)] = (unsigned char)(n | 1);
        if (gsize > 0)
            gm[rnd(state, gsize < G_MAX ? gsize : G_MAX)] = (unsigned char)(n | 1);
        __atomic_add_fetch(&tally->calls, 1, __ATOMIC_RELAXED);
        if (rnd(state, 8) == 0)
            CALL(sys(NR_MSYNC, (long)fm, F_MAX, MS_SYNC));
    }
    return 0;
}

int storer(int)
{
    u32 state = worker_state(0);
    while (!ctl->stop) {
        rnd(state, 2);
        pid_t pid = fork();
        if (pid == 0)
            exit_(store_child(state));
        int status = -1;
        CHECK(pid > 0 && waitpid(pid, &status, 0) == pid);
        if (status != 0 && !(wifsignaled(status) && wtermsig(status) == SIGBUS)) {
            printf("    storer ended with status 0x%x\n", status);
            return 1;
        }
    }
    return 0;
}

int buffered(int)
{
    static unsigned char buf[8192], value[900];
    u32 state = worker_state(1);
    int f = open(f_path, O_RDWR), g = open(g_path, O_RDWR);
    CHECK(f >= 0 && g >= 0);
    while (!ctl->stop) {
        int len = 1 + rnd(state, sizeof buf), off = rnd(state, F_MAX - len);
        switch (rnd(state, 8)) {
        case 0:
        case 1:
            fill_buf(buf, off, len, rnd(state, 200));
            CALL(pwrite(f, buf, len, off));
            break;
        case 2:
            CALL(pread(f, buf, len, off));
            break;
        case 3:
            len = 1 + rnd(state, 4096);
            fill_buf(buf, 0, len, rnd(state, 200));
            CALL(pwrite(g, buf, len, rnd(state, G_MAX - len)));
            break;
        case 4: {
            // A small value fits the inode; a large one takes a block.
            int size = rnd(state, 2) ? 24 : 700 + rnd(state, 200);
            fill_buf(value, 0, size, rnd(state, 200));
            CALL(sys(NR_FSETXATTR, f, (long)(size < 100 ? "user.small" : "user.large"), (long)value, size, 0));
            break;
        }
        case 5:
            CALL(sys(NR_FREMOVEXATTR, f, (long)(rnd(state, 2) ? "user.small" : "user.large")), ENODATA);
            break;
        case 6:
            CALL(sys(NR_FCHMOD, f, rnd(state, 2) ? 0644 : 0600));
            break;
        default:
            CALL(sys(NR_UTIMENSAT, f, 0, 0, 0));
            break;
        }
    }
    return 0;
}

int direct(int)
{
    static unsigned char buf[4 * PAGE] __attribute__((aligned(4096)));
    u32 state = worker_state(2);
    int f = open(f_path, O_RDWR), d = open(f_path, O_RDWR | O_DIRECT);
    CHECK(f >= 0 && d >= 0);
    while (!ctl->stop) {
        int len = STEP * (1 + rnd(state, sizeof buf / STEP)), off = STEP * rnd(state, (F_MAX - len) / STEP + 1);
        int odd = rnd(state, 3) * 331;  // ranges of fallocate and cuts not always on blocks
        switch (rnd(state, 10)) {
        case 0:
        case 1:
            fill_buf(buf, off, len, rnd(state, 200));
            CALL(pwrite(d, buf, len, off));
            break;
        case 2:
            CALL(pread(d, buf, len, off));
            break;
        case 3:
            CALL(fallocate(f, FALLOC_PUNCH_HOLE | FALLOC_KEEP_SIZE, off + odd, len), EOPNOTSUPP);
            break;
        case 4:
            CALL(fallocate(f, 0, off + odd, len));
            break;
        case 5:
            CALL(fallocate(f, FALLOC_KEEP_SIZE, off, len + F_MAX / 4));
            break;
        case 6:
            CALL(fallocate(f, FALLOC_ZERO_RANGE, off + odd, len), EOPNOTSUPP);
            break;
        case 7:
        case 8:
            CALL(ftruncate(f, off + odd));
            break;
        default:
            CALL(ftruncate(f, F_MAX - odd));
            break;
        }
    }
    return 0;
}

int syncer(int)
{
    static unsigned char buf[3 * STEP];
    u32 state = worker_state(3);
    int f = open(f_path, O_RDWR), g = open(g_path, O_RDWR);
    CHECK(f >= 0 && g >= 0);
    long next = now_ms();
    for (int n = 0; !ctl->stop; n++) {
        if (now_ms() >= next) {
            CALL(rnd(state, 3) ? sys(NR_FSYNC, f) : sys(NR_FDATASYNC, f));
            next = now_ms() + 2;
        }
        char name[48], other[48];
        snprintf(name, sizeof name, "%s/t%d", vol->dir, (int)rnd(state, 4));
        snprintf(other, sizeof other, "%s/t%d", vol->dir, (int)rnd(state, 4));
        switch (rnd(state, 6)) {
        case 0:
        case 1: {
            int len = 1 + rnd(state, sizeof buf);
            fill_buf(buf, 0, len, n);
            CALL(pwrite(g, buf, len, rnd(state, G_MAX - len)));
            break;
        }
        case 2:
            CALL(sys(NR_FSYNC, g));
            break;
        case 3: {
            int t = open(name, O_RDWR | O_CREAT, 0644);
            CALL(t);
            if (t >= 0) {
                int len = 1 + rnd(state, sizeof buf);
                fill_buf(buf, 0, len, n);
                CALL(pwrite(t, buf, len, 0));
                close(t);
            }
            break;
        }
        case 4:
            CALL(sys(NR_RENAME, (long)name, (long)other), ENOENT);
            break;
        default:
            CALL(sys(NR_UNLINK, (long)name), ENOENT);
            break;
        }
    }
    return 0;
}

// G (or F) cut down and grown up again and again, until killed, so that
// it joins and leaves the orphan list while the other does on the other
// CPU: taking one of them off the list writes the other's inode record.
int cutter(int which)
{
    u32 state = worker_state(4 + which);
    int g = open(which ? f_path : g_path, O_RDWR);
    CHECK(g >= 0);
    for (;;) {
        CALL(ftruncate(g, rnd(state, G_MAX / 2)));
        CALL(ftruncate(g, G_MAX / 2 + rnd(state, G_MAX / 2)));
        if (rnd(state, 16) == 0)
            CALL(sys(NR_FSYNC, g));
    }
    return 0;
}

// ---------------------------------------------------------------------------
// A round, and a volume's rounds.

long block_size(const char* dir)
{
    unsigned int buf[32];
    return sys(NR_STATFS, (long)dir, (long)buf) ? -1 : buf[1];
}

// Writes the filler on from size until the user has no room left, then
// preallocates it on, in steps that halve down to a block: a delayed write
// is refused while the worst case of its tree blocks does not fit, where
// a block or a cluster of its own still would.  The new size.
int fill_up(int h, int size)
{
    static unsigned char buf[16 * 1024];
    fill_buf(buf, 0, sizeof buf, vol_round);
    for (;;) {
        int n = pwrite(h, buf, sizeof buf, size);
        if (n <= 0) {
            CHECK(n == -ENOSPC);
            break;
        }
        size += n;
    }
    CHECK(sys(NR_FSYNC, h) == 0 || size == 0);
    const long bs = block_size(vol->dir);
    for (long step = 64 * bs; step >= bs; step /= 2) {
        // A refused preallocation may keep part of its range.
        int err;
        do {
            size = (int)((file_size(h) + bs - 1) / bs * bs);
        } while ((err = fallocate(h, 0, size, step)) == 0);
        CHECK(err == -ENOSPC);
    }
    CHECK(sys(NR_FSYNC, h) == 0);
    return file_size(h);
}

// The preallocation of P, in blocks: four extents, which fill the extent
// tree's root in the inode, all within one cluster of the clustered
// volumes.  A write at P_WRITE splits the last one, beyond the end of the
// file: the split needs a tree block.
constexpr struct {
    int first, blocks;
} p_extents[] = {{0, 1}, {2, 1}, {4, 1}, {6, 10}};
constexpr int P_WRITE = 11;

// As the workers' user: F and G made anew, one after the other so that
// their inodes share a block, P preallocated, and the filler grown until
// no room is left.
int set_up(int)
{
    static unsigned char buf[16 * 1024];
    sys(NR_UNLINK, (long)f_path);
    sys(NR_UNLINK, (long)g_path);
    sys(NR_UNLINK, (long)p_path);
    // Room for the new files first: the filler gives some back, and its
    // fsync's commit returns what the old files held.
    int h = open(filler_path, O_RDWR | O_CREAT, 0644);
    CHECK(h >= 0);
    int size = file_size(h);
    size = size > 4 * F_MAX ? size - 4 * F_MAX : 0;
    CHECK(ftruncate(h, size) == 0 && sys(NR_FSYNC, h) == 0);
    int f = open(f_path, O_RDWR | O_CREAT, 0644), g = open(g_path, O_RDWR | O_CREAT, 0644),
        p = open(p_path, O_RDWR | O_CREAT, 0644);
    CHECK(f >= 0 && g >= 0 && p >= 0);
    fill_buf(buf, 0, sizeof buf, vol_round);
    for (int off = 0; off < F_MAX / 2; off += sizeof buf)
        CHECK(pwrite(f, buf, sizeof buf, off) == sizeof buf);
    CHECK(pwrite(g, buf, G_MAX / 2, 0) == G_MAX / 2);
    const long bs = block_size(vol->dir);
    for (const auto& e : p_extents)
        CHECK(fallocate(p, FALLOC_KEEP_SIZE, e.first * bs, e.blocks * bs) == 0);
    CHECK(sys(NR_FSYNC, f) == 0 && sys(NR_FSYNC, g) == 0 && sys(NR_FSYNC, p) == 0);
    close(f);
    close(g);
    close(p);
    fill_up(h, size);
    close(h);
    return 0;
}

// After the preallocation's row: P gone, and the filler cut to leave the
// round's room.
int give_room(int)
{
    CHECK(sys(NR_UNLINK, (long)p_path) == 0);
    int h = open(filler_path, O_RDWR, 0644);
    CHECK(h >= 0);
    CHECK(sys(NR_FSYNC, h) == 0);
    int size = file_size(h);
    const int room = give_back[vol - volumes];
    if (room >= GIVE_BACK) {
        CHECK(ftruncate(h, size > room ? size - room : 0) == 0 && sys(NR_FSYNC, h) == 0);
    } else {
        // Less than a cluster: the filler is cut a block at a time until
        // the user has the room (freed clusters count once committed).
        while (size > 0 && user_room(vol->dir) < room / PAGE) {
            size = size > PAGE ? size - PAGE : 0;
            CHECK(ftruncate(h, size) == 0 && sys(NR_FSYNC, h) == 0);
        }
    }
    close(h);
    return 0;
}

// The row's write into P and its fsync, with what they returned.
struct p_outcome {
    volatile int written, synced, done;
};
p_outcome* p_result;
constexpr int P_BOUND_MS = 2000;

int p_writer(int)
{
    static unsigned char buf[PAGE];
    const long bs = block_size(vol->dir);
    int p = open(p_path, O_RDWR);
    CHECK(p >= 0);
    fill_buf(buf, 0, (int)bs, 7);
    p_result->written = pwrite(p, buf, (int)bs, P_WRITE * bs);
    p_result->synced = sys(NR_FSYNC, p);
    p_result->done = 1;
    static unsigned char back[PAGE];
    if (p_result->written == bs && (pread(p, back, (int)bs, P_WRITE * bs) != bs || memcmp(back, buf, bs))) {
        printf("    P does not read back the block written\n");
        return 1;
    }
    return 0;
}

// G written in place and fsync'd, again and again: a commit after another.
int p_committer(int)
{
    int g = open(g_path, O_RDWR);
    CHECK(g >= 0);
    for (int n = 0; !ctl->stop; n++)
        CHECK(pwrite(g, &n, 1, 0) == 1 && sys(NR_FSYNC, g) == 0);
    return 0;
}

// The user without room writes into P's preallocation while the other CPU
// commits: the split of the extent (which reaches past the end of file,
// so that the write maps its block at once, in every mode) takes its tree
// block from the reserve (the data has its space), and the fsync returns
// 0 within P_BOUND_MS.  Without delayed allocation the write may also be
// refused for want of room.
bool preallocation_split_without_room()
{
    p_result->written = 0;
    p_result->synced = 0;
    p_result->done = 0;
    ctl->stop = 0;
    pid_t committer = spawn(1, p_committer, 0), writer = spawn(0, p_writer, 0);
    const long start = now_ms();
    while (!p_result->done && now_ms() - start < P_BOUND_MS)
        sleep_ms(5);
    const long took = now_ms() - start;
    ctl->stop = 1;
    int status[2] = {-1, -1};
    CHECK(waitpid(writer, &status[0], 0) == writer && waitpid(committer, &status[1], 0) == committer);
    const bool delayed = !strstr(mode->options, "data=journal") && !strstr(mode->options, "nodelalloc");
    const int bs = (int)block_size(vol->dir);
    const bool ok = status[0] == 0 && status[1] == 0 && took < P_BOUND_MS && p_result->synced == 0 &&
                    (p_result->written == bs || (!delayed && p_result->written == -ENOSPC));
    if (!ok)
        printf("    %s %s round %d: a write into the preallocation gave %d, its fsync %d after %ld ms%s "
               "(status 0x%x, 0x%x)\n",
               mode->name, vol->name, vol_round, p_result->written, p_result->synced, took,
               took >= P_BOUND_MS ? " and more" : "", status[0], status[1]);
    return ok;
}

bool stuck;

// SIGKILL to every process but this one (init), in the middle of their
// calls: each must be gone within bound_ms.  The slowest is reported, and
// where the ones still there sleep once the bound has passed.  A worker
// that had ended by itself with a failure fails the round too.
bool all_killed_within(long bound_ms)
{
    const long start = now_ms();
    kill(-1, SIGKILL);
    long last = 0;
    bool shown = false, failed = false;
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid > 0) {
            last = now_ms() - start;
            if (!wifsignaled(status) && status) {
                printf("    worker %d ended with status 0x%x\n", pid, status);
                failed = true;
            }
            continue;
        }
        if (pid < 0)
            break;  // no child left
        long waited = now_ms() - start;
        if (waited > bound_ms && !shown) {
            printf("    %s %s round %d: workers still there %ld ms after SIGKILL\n", mode->name, vol->name,
                   vol_round, waited);
            show_stuck_tasks();
            shown = true;
        }
        if (waited > 120000) {
            stuck = true;
            return false;
        }
        sleep_ms(5);
    }
    printf("ext4-tight: %s %s round %d: the last worker ended %ld ms after SIGKILL\n", mode->name, vol->name,
           vol_round, last);
    return last <= bound_ms && !failed;
}

bool read_only()
{
    char text[48];
    snprintf(text, sizeof text, "%s ext4 ro", vol->dir);
    return proc_mounts_has(text);
}

int run_round()
{
    tally->calls = 0;
    tally->no_room = 0;
    tally->longest_ms = 0;
    tally->longest = "none";
    bool bad = false;
    for (int step = 0; step < 2; step++) {
        pid_t pid = spawn(0, step ? give_room : set_up, 0);
        int status = -1;
        CHECK(pid > 0 && waitpid(pid, &status, 0) == pid);
        if (status) {
            printf("    %s %s round %d: set-up failed (0x%x)\n", mode->name, vol->name, vol_round, status);
            return 1;
        }
        if (step == 0 && !preallocation_split_without_room())
            bad = true;
    }
    ctl->stop = 0;
    pid_t pids[] = {spawn(0, storer, 0), spawn(0, buffered, 0), spawn(1, direct, 0), spawn(1, syncer, 0)};
    pid_t cutters[] = {spawn(0, cutter, 0), spawn(1, cutter, 1)};
    printf("ext4-tight: load running, %ld blocks of room\n", user_room(vol->dir));
    sleep_ms(round_ms);
    if (kill_bound_ms) {
        if (!all_killed_within(kill_bound_ms))
            bad = true;
        ctl->stop = 1;
    } else {
        ctl->stop = 1;
        // The cutters go on alone a little and are killed in the middle of
        // their calls, so that the records they leave are the last ones.
        if (reap(pids, sizeof pids / sizeof pids[0], 20000, &bad))
            stuck = true;
        sleep_ms(200);
        for (pid_t pid : cutters) {
            int status = 0;
            kill(pid, SIGKILL);
            if (waitpid(pid, &status, 0) != pid || !(wifsignaled(status) && wtermsig(status) == SIGKILL)) {
                printf("    cutter ended with status 0x%x\n", status);
                bad = true;
            }
        }
    }
    if (stuck || returns_within(do_sync, 0, 60000, "sync")) {
        stuck = true;
        return 1;
    }
    if (wait_bound_ms && tally->longest_ms > wait_bound_ms) {
        printf("    %s %s round %d: a call took %d ms: %s\n", mode->name, vol->name, vol_round, tally->longest_ms,
               tally->longest);
        bad = true;
    }
    if (read_only()) {
        printf("    %s %s round %d: the volume turned read-only\n", mode->name, vol->name, vol_round);
        bad = true;
    }
    printf("ext4-tight: %s %s round %d: %s, %d calls, %d without room, the longest %d ms: %s\n", mode->name,
           vol->name, vol_round, bad ? "FAIL" : "ok", tally->calls, tally->no_room, tally->longest_ms, tally->longest);
    return bad ? 1 : 0;
}

// F and G as the cache holds them before the unmount.
unsigned char f_bytes[F_MAX + PAGE], g_bytes[G_MAX + PAGE];
int f_len, g_len;

// Without touching the access time: the record stays as the load left it.
int read_whole(const char* path, unsigned char* out, int max)
{
    int fd = open(path, O_RDONLY | O_NOATIME);
    if (fd < 0)
        return fd;
    int len = pread(fd, out, max, 0);
    close(fd);
    return len;
}

// Mounted again, every file of the directory read whole; F and G as the
// cache held them, and F's attributes readable.
int files_survive_remount()
{
    CHECK(mount(vol->dev, vol->dir, "ext4", 0, mode->options) == 0);
    static char names[1024];
    static unsigned char buf[F_MAX + PAGE], chunk[64 * 1024];
    CHECK(list_names(vol->dir, names, sizeof names) >= 0);
    int failed = 0;
    for (char* name = names; *name;) {
        char* end = strchr(name, '/');
        if (end)
            *end = 0;
        char path[64];
        snprintf(path, sizeof path, "%s/%s", vol->dir, name);
        int fd = open(path, O_RDONLY);
        long total = 0, n = 0;
        while (fd >= 0 && (n = pread(fd, chunk, sizeof chunk, total)) > 0)
            total += n;
        // A directory is read by listing it.
        if (n == -EISDIR)
            n = list_names(path, (char*)chunk, sizeof chunk);
        if (fd < 0 || n < 0) {
            printf("    %s %s: %s reads %ld after the remount\n", mode->name, vol->name, path, fd < 0 ? fd : n);
            failed++;
        } else if (!strcmp(path, f_path) && sys(NR_FGETXATTR, fd, (long)"user.large", (long)chunk, 1024) < -ENODATA) {
            printf("    %s %s: F's attributes unreadable after the remount\n", mode->name, vol->name);
            failed++;
        }
        if (fd >= 0)
            close(fd);
        if (!end)
            break;
        name = end + 1;
    }
    const struct {
        const char* path;
        const unsigned char* held;
        int len;
    } kept[] = {{f_path, f_bytes, f_len}, {g_path, g_bytes, g_len}};
    for (const auto& k : kept) {
        if (recovering)
            break;
        int len = read_whole(k.path, buf, sizeof buf);
        if (len != k.len || memcmp(buf, k.held, len)) {
            printf("    %s %s: %s holds %d bytes after the remount, %s the %d the cache held\n", mode->name,
                   vol->name, k.path, len, len == k.len ? "not" : "against", k.len);
            failed++;
        }
    }
    CHECK(umount(vol->dir) == 0);
    return failed;
}

int do_umount(int) { return umount(vol->dir) == 0 ? 0 : 1; }

int run_volume(const volume& v)
{
    vol = &v;
    snprintf(f_path, sizeof f_path, "%s/f", v.dir);
    snprintf(g_path, sizeof g_path, "%s/g", v.dir);
    snprintf(p_path, sizeof p_path, "%s/p", v.dir);
    snprintf(filler_path, sizeof filler_path, "%s/filler", v.dir);
    if (mkdir(v.dir)) {
        printf("    %s %s: no mount point\n", mode->name, v.name);
        return 1;
    }
    // Each round ends in an unmount, so that the records it left are the
    // ones read back.
    int failed = 0;
    for (vol_round = 1; vol_round <= rounds && !failed && !stuck; vol_round++) {
        if (mount(v.dev, v.dir, "ext4", 0, mode->options)) {
            printf("    %s %s: mount failed\n", mode->name, v.name);
            return failed + 1;
        }
        failed += run_round();
        if (stuck)
            return failed + 1;
        f_len = read_whole(f_path, f_bytes, sizeof f_bytes);
        g_len = read_whole(g_path, g_bytes, sizeof g_bytes);
        if (returns_within(do_umount, 0, 60000, "umount")) {
            stuck = true;
            return failed + 1;
        }
        failed += files_survive_remount();
    }
    return failed;
}

// "MODE SEED MS ROUNDS [VOLUMES]" from the console.
bool read_orders()
{
    const char* p = read_orders_line("ext4-tight: orders?");
    if (!memcmp(p, "recover ", 8)) {
        recovering = true;
        p += 8;
    }
    for (const data_mode& m : modes) {
        int len = strlen(m.name);
        if (!memcmp(p, m.name, len) && p[len] == ' ') {
            mode = &m;
            p += len;
        }
    }
    seed = number(p);
    round_ms = number(p);
    rounds = number(p);
    volume_mask = number(p);
    kill_bound_ms = number(p);
    wait_bound_ms = number(p);
    return mode && (recovering || (round_ms > 0 && rounds > 0));
}

}  // namespace

int main(int, char**, char**)
{
    if (mount("devtmpfs", "/dev", "devtmpfs") || mkdir("/mnt") || mkdir("/proc") || mount("proc", "/proc", "proc") ||
        !map_control() || !read_orders()) {
        printf("ext4-tight: set-up failed\n");
        return 100;
    }
    tally = (counts*)mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mmap_failed(tally))
        return 100;
    p_result = (p_outcome*)(tally + 1);
    printf("ext4-tight: %s%s, seed %u, %d ms a round, %d rounds\n", recovering ? "recovering " : "", mode->name,
           seed, round_ms, rounds);
    int failed = 0;
    for (int k = 0; k < (int)(sizeof volumes / sizeof volumes[0]) && !stuck; k++) {
        if (volume_mask && !(volume_mask & (1 << k)))
            continue;
        vol = &volumes[k];
        failed += recovering ? (mkdir(vol->dir) ? 1 : files_survive_remount()) : run_volume(volumes[k]);
    }
    printf("ext4-tight: %s done, %d failed%s\n", mode->name, failed, stuck ? " (stuck)" : "");
    return failed;
}
