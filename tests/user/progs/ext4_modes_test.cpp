// ext4 in each data mode while pages are stored into, ranges punched or
// cut away and written again, and fsyncs commit all along (modescheck.py
// boots it once per mode on fresh volumes: sda 1 KiB blocks, sdb1 4 KiB,
// sdb2 1 KiB in 16 KiB clusters, which refuse to punch, so that ranges go
// by truncation there, and sdb3 1 KiB without extents or metadata
// checksums, which refuses fallocate, so that ranges are written again).
// Processes of uid 65534 on files they own; rows:
//   one-process: 40960 bytes written, 12132 from 8194 punched (cut away
//     where the volume does not punch) with the file kept open, then 64 KiB
//     written to a second file and fsync'd again and again, so that the
//     journal commits and checkpoints; the first file must then read zeroes
//     where its bytes went and its bytes elsewhere;
//   stores-punch-prealloc, stores-punch-write, stores-truncate-write: on a
//     preallocated 64 KiB file, stores into each of its pages on CPU 0
//     through a shared mapping; on CPU 1 ranges of whole pages, or of 1 KiB
//     blocks that leave parts of pages, punched (or the file cut at the
//     range and grown back) and preallocated again, or written again; and
//     fsync every 2 ms;
//   tail-cut-commits: two pages written and fsync'd, then the file cut
//     inside its second page, again and again on CPU 0, while CPU 1
//     fsyncs another file so that commits begin at any moment of the cut.
// After each row the workers must end (at SIGKILL at the latest), sync must
// return and the file must read the same through the cache and directly;
// after a volume's rounds it must unmount, and mounted again, every file
// of its last round must hold what the cache held.  The host checks the
// console for kernel reports and runs e2fsck -fn on every volume.
//
// The host's orders on the console: "MODE SEED MS ROUNDS", MODE one of
// ordered, journal, writeback and nodelalloc; MS the running time of each
// row, ROUNDS the rounds of every row on each volume; or "cut" and
// "recover", the boots of the power-cut sweep below.
#include "ext4_workers.h"

namespace {

using namespace workers;

constexpr long NR_CHMOD = 4015;
constexpr int O_DIRECT = 0x8000, EOPNOTSUPP = 122;
constexpr int FALLOC_KEEP_SIZE = 1, FALLOC_PUNCH_HOLE = 2;
constexpr int PAGE = 4096, FILE_SIZE = 64 * 1024;

unsigned char data_byte(int pos, int fill) { return (unsigned char)(pattern_byte(pos, fill) | 1); }

const volume volumes[] = {{"/dev/sda", "/mnt/a", "1k"},
                          {"/dev/sdb1", "/mnt/b", "4k"},
                          {"/dev/sdb2", "/mnt/c", "1k-clusters"},
                          {"/dev/sdb3", "/mnt/d", "1k-indirect"}};

constexpr data_mode modes[] = {
    {"ordered", nullptr}, {"journal", "data=journal"}, {"writeback", "data=writeback"}, {"nodelalloc", "nodelalloc"}};

const data_mode* mode = &modes[0];
u32 seed = 1;
int row_ms = 3000, rounds = 1;
const volume* vol;
int row_round;

// What the volume refuses, learnt from its first refusal.
bool no_punch, no_prealloc;

int cut_and_grow(int fd, int at, int size)
{
    int ret = ftruncate(fd, at);
    return ret ? ret : ftruncate(fd, size);
}

// A range of the file goes: punched, or where the volume does not punch,
// the file cut at its start (and the caller grows it back).
int drop_range(int fd, int off, int len, int size)
{
    if (!no_punch) {
        int ret = fallocate(fd, FALLOC_PUNCH_HOLE | FALLOC_KEEP_SIZE, off, len);
        if (ret != -EOPNOTSUPP)
            return ret;
        no_punch = true;
    }
    return cut_and_grow(fd, off, size);
}

// The range gets blocks again: preallocated, or written where the volume
// does not preallocate.
int refill_range(int fd, int off, int len, bool write, int fill)
{
    static unsigned char buf[3 * PAGE];
    if (!write && !no_prealloc) {
        int ret = fallocate(fd, 0, off, len);
        if (ret != -EOPNOTSUPP)
            return ret;
        no_prealloc = true;
    }
    for (int k = 0; k < len; k++)
        buf[k] = data_byte(off + k, fill);
    int n = pwrite(fd, buf, len, off);
    return n == len ? 0 : n < 0 ? n : -1;
}

char row_path[64], other_path[64];
void name_file(char* out, const char* row, int round)
{
    snprintf(out, 64, "%s/u/%s-%d", vol->dir, row, round);
}

// ---------------------------------------------------------------------------
// one-process

constexpr int ONE_SIZE = 40960, ONE_OFF = 8194, ONE_LEN = 12132, LOAD = 64 * 1024;

int one_process(int)
{
    static unsigned char buf[LOAD];
    int fd = open(row_path, O_RDWR);
    int load = open(other_path, O_RDWR);
    CHECK(fd >= 0 && load >= 0);
    for (int k = 0; k < ONE_SIZE; k++)
        buf[k] = data_byte(k, 1);
    CHECK(pwrite(fd, buf, ONE_SIZE, 0) == ONE_SIZE);
    CHECK(drop_range(fd, ONE_OFF, ONE_LEN, ONE_SIZE) == 0);
    for (int fill = 2; !ctl->stop; fill++) {
        for (int k = 0; k < LOAD; k++)
            buf[k] = data_byte(k, fill);
        CHECK(pwrite(load, buf, LOAD, 0) == LOAD && fsync(load) == 0);
    }
    // Where the volume cut the file, everything after the cut reads zeroes.
    const int zero_end = no_punch ? ONE_SIZE : ONE_OFF + ONE_LEN;
    CHECK(pread(fd, buf, ONE_SIZE, 0) == ONE_SIZE);
    for (int k = 0; k < ONE_SIZE; k++) {
        unsigned char want = k >= ONE_OFF && k < zero_end ? 0 : data_byte(k, 1);
        if (buf[k] != want) {
            printf("    byte %d reads %02x, not %02x\n", k, buf[k], want);
            return 1;
        }
    }
    close(load);
    close(fd);
    return 0;
}

// ---------------------------------------------------------------------------
// The three-process rows.

int storer(int) { return store_until_stopped(row_path, FILE_SIZE); }

enum class refill { prealloc, write };
enum class removal { punch, truncate };
struct changer_kind {
    refill how;
    removal what;
};
changer_kind changing;
volatile int* changes;  // counted by the changer, in the control page

// Takes ranges away and gives them blocks again, whole pages (as in the
// form first found) or 1 KiB blocks.
int changer(int)
{
    int fd = open(row_path, O_RDWR);
    CHECK(fd >= 0);
    u32 state = ((seed * 0x9e3779b9u) ^ (u32)(row_round * 7919 + (vol - volumes) * 104729)) | 1;
    for (int fill = 3; !ctl->stop; fill++) {
        int unit = rnd(state, 2) ? PAGE : 1024;
        int off = (int)rnd(state, unit == PAGE ? 14 : FILE_SIZE / 1024) * unit;
        int len = unit == PAGE ? (int)(1 + rnd(state, 2)) * PAGE : (int)(1 + rnd(state, 8)) * 1024;
        if (off + len > FILE_SIZE)
            len = FILE_SIZE - off;
        int ret = changing.what == removal::punch ? drop_range(fd, off, len, FILE_SIZE)
                                                  : cut_and_grow(fd, off, FILE_SIZE);
        if (ret == 0)
            ret = refill_range(fd, off, len, changing.how == refill::write, fill);
        if (ret) {
            printf("    change of %d+%d: %d\n", off, len, ret);
            return 1;
        }
        *changes = *changes + 1;
    }
    close(fd);
    return 0;
}

int syncer(int)
{
    int fd = open(row_path, O_RDWR);
    CHECK(fd >= 0);
    while (!ctl->stop) {
        CHECK(fsync(fd) == 0);
        sleep_ms(2);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// tail-cut-commits: a file written and fsync'd, then cut inside its second
// page, on CPU 0, while CPU 1 commits another file's writes all along: the
// cut meets the tail page's blocks held by a transaction that may start
// committing at any moment.

constexpr int TAIL_SIZE = 2 * PAGE;

int tail_cutter(int)
{
    static unsigned char buf[TAIL_SIZE];
    int fd = open(row_path, O_RDWR);
    CHECK(fd >= 0);
    for (int n = 0; !ctl->stop; n++) {
        for (int k = 0; k < TAIL_SIZE; k++)
            buf[k] = data_byte(k, n);
        CHECK(pwrite(fd, buf, TAIL_SIZE, 0) == TAIL_SIZE && fsync(fd) == 0);
        // Inside the second page, whole blocks of 1 KiB past the cut.
        CHECK(ftruncate(fd, PAGE + 100 + (n % 3) * 1024) == 0);
        *changes = *changes + 1;
    }
    close(fd);
    return 0;
}

int committer(int)
{
    static unsigned char buf[1024];
    int fd = open(other_path, O_RDWR);
    CHECK(fd >= 0);
    for (int n = 0; !ctl->stop; n++) {
        memset(buf, n | 1, sizeof buf);
        CHECK(pwrite(fd, buf, sizeof buf, 0) == (int)sizeof buf && fsync(fd) == 0);
    }
    close(fd);
    return 0;
}

// ---------------------------------------------------------------------------
// Rows.

struct row {
    const char* name;
    int (*start)(pid_t* pids);  // spawns the row's workers; their count
};

// The row's file and the other file, empty, owned by the workers' user.
int new_row_files()
{
    int fd = new_user_file(row_path), other = new_user_file(other_path);
    CHECK(fd >= 0 && other >= 0);
    close(other);
    close(fd);
    return 0;
}

int start_one_process(pid_t* pids)
{
    CHECK(new_row_files() == 0);
    pids[0] = spawn(0, one_process, 0);
    return 1;
}

int start_three(pid_t* pids, changer_kind kind)
{
    int fd = new_user_file(row_path);
    CHECK(fd >= 0 && ftruncate(fd, FILE_SIZE) == 0);
    CHECK(refill_range(fd, 0, FILE_SIZE, false, 1) == 0 && fsync(fd) == 0);
    close(fd);
    changing = kind;
    pids[0] = spawn(0, storer, 0);
    pids[1] = spawn(1, changer, 0);
    pids[2] = spawn(0, syncer, 0);
    return 3;
}

int start_tail_cut_commits(pid_t* pids)
{
    CHECK(new_row_files() == 0);
    pids[0] = spawn(0, tail_cutter, 0);
    pids[1] = spawn(1, committer, 0);
    return 2;
}

int start_punch_prealloc(pid_t* pids) { return start_three(pids, {refill::prealloc, removal::punch}); }
int start_punch_write(pid_t* pids) { return start_three(pids, {refill::write, removal::punch}); }
int start_truncate_write(pid_t* pids) { return start_three(pids, {refill::write, removal::truncate}); }

const row rows[] = {{"one-process", start_one_process},
                    {"stores-punch-prealloc", start_punch_prealloc},
                    {"stores-punch-write", start_punch_write},
                    {"stores-truncate-write", start_truncate_write},
                    {"tail-cut-commits", start_tail_cut_commits}};
constexpr int NROWS = sizeof rows / sizeof rows[0];

// What each row's file of the last round held in the cache after its sync.
unsigned char kept[NROWS][FILE_SIZE];
int kept_size[NROWS];

int read_whole(const char* path, unsigned char* buf, int flags)
{
    int fd = open(path, O_RDONLY | flags);
    if (fd < 0)
        return fd;
    int n = pread(fd, buf, FILE_SIZE, 0);
    close(fd);
    return n;
}

int first_difference(const unsigned char* a, const unsigned char* b, int n)
{
    for (int k = 0; k < n; k++)
        if (a[k] != b[k])
            return k;
    return -1;
}

// The cache must hold what the disk holds: a page written to blocks the
// file gave back, or read in again from them, differs.
int cache_matches_disk(int r)
{
    static unsigned char direct[FILE_SIZE] __attribute__((aligned(4096)));
    kept_size[r] = read_whole(row_path, kept[r], 0);
    CHECK(kept_size[r] >= 0 && read_whole(row_path, direct, O_DIRECT) == kept_size[r]);
    int k = first_difference(kept[r], direct, kept_size[r]);
    if (k >= 0) {
        printf("    byte %d is %02x in the cache, %02x on the disk\n", k, kept[r][k], direct[k]);
        return 1;
    }
    return 0;
}

// A hang ends the boot: the rows after it would hang too.
bool stuck;

int run_row(int r, int round)
{
    name_file(row_path, rows[r].name, round);
    name_file(other_path, "load", round);
    if (round) {
        char old[64];
        name_file(old, rows[r].name, round - 1);
        sys(NR_UNLINK, (long)old);
    }
    row_round = round;
    ctl->stop = 0;
    *changes = 0;
    pid_t pids[3] = {};
    int n = rows[r].start(pids);
    CHECK(n > 0);
    sleep_ms(row_ms);
    ctl->stop = 1;
    bool bad = false;
    if (reap(pids, n, 20000, &bad)) {
        stuck = true;
        return 1;
    }
    if (int err = returns_within(do_sync, 0, 60000, "sync")) {
        stuck = err == 2;
        return 1;
    }
    int err = cache_matches_disk(r);
    printf("ext4-modes: %s %s %s round %d: %s, %d changes\n", mode->name, vol->name, rows[r].name, round,
           bad || err ? "FAILED" : "ok", *changes);
    return bad || err;
}

int do_umount(int) { return umount(vol->dir) == 0 ? 0 : 1; }

int mount_volume()
{
    return mount(vol->dev, vol->dir, "ext4", 0, mode->options);
}

// Mounted again, each row's file of the last round holds what the cache
// held.
int files_survive_remount()
{
    static unsigned char again[FILE_SIZE];
    CHECK(mount_volume() == 0);
    int failed = 0;
    for (int r = 0; r < NROWS; r++) {
        name_file(row_path, rows[r].name, rounds - 1);
        int n = read_whole(row_path, again, 0);
        int k = n == kept_size[r] ? first_difference(kept[r], again, n) : 0;
        if (k >= 0) {
            printf("    %s mounted again: %d bytes, byte %d reads %02x, not %02x\n", row_path, n, k, again[k],
                   kept[r][k]);
            failed++;
        }
    }
    CHECK(returns_within(do_umount, 0, 60000, "umount") == 0);
    return failed;
}

int run_volume(const volume& v)
{
    vol = &v;
    no_punch = no_prealloc = false;
    char dir[32];
    snprintf(dir, sizeof dir, "%s/u", v.dir);
    CHECK(mkdir(v.dir) == 0 && mount_volume() == 0);
    CHECK(mkdir(dir) == 0 && sys(NR_CHMOD, (long)dir, 0777) == 0);
    int failed = 0;
    for (int round = 0; round < rounds && !stuck; round++)
        for (int r = 0; r < NROWS && !stuck; r++)
            failed += run_row(r, round);
    if (stuck)
        return failed + 1;
    if (returns_within(do_umount, 0, 60000, "umount")) {
        stuck = true;
        return failed + 1;
    }
    return failed + files_survive_remount();
}

// ---------------------------------------------------------------------------
// The power-cut sweep's boots (modescheck.py --cut-sweep): on sda mounted
// data=journal, a punch that keeps parts of two pages and drops whole
// blocks from them, committed by another file's fsync, then writes into
// the punched range, fsync'd; the host cuts the power at the Nth write
// after the punch begins.  The boot after the cut only mounts the volume
// (the journal replayed) and unmounts it; the host reads the file.  That
// boot is the next cut's ("sdb cut"), with the cut volume on the second
// port, or one of its own at the end ("recover").

constexpr const char* CUT_FILE = "/mnt/a/cut";
constexpr const char* CUT_OTHER = "/mnt/a/other";
constexpr int CUT_WRITE_OFF = 9216, CUT_WRITE_LEN = 4096;

int write_filled(const char* path, int len, int fill)
{
    static unsigned char buf[LOAD];
    for (int k = 0; k < len; k++)
        buf[k] = data_byte(k, fill);
    int fd = open(path, O_RDWR | O_CREAT, 0644);
    CHECK(fd >= 0 && pwrite(fd, buf, len, 0) == len && fsync(fd) == 0);
    close(fd);
    return 0;
}

int cut_sequence()
{
    CHECK(mkdir("/mnt/a") == 0 && mount("/dev/sda", "/mnt/a", "ext4", 0, "data=journal") == 0);
    CHECK(write_filled(CUT_FILE, ONE_SIZE, 1) == 0 && write_filled(CUT_OTHER, LOAD, 2) == 0);
    int fd = open(CUT_FILE, O_RDWR);
    CHECK(fd >= 0);
    printf("ext4-modes: punch begins\n");
    CHECK(fallocate(fd, FALLOC_PUNCH_HOLE | FALLOC_KEEP_SIZE, ONE_OFF, ONE_LEN) == 0);
    CHECK(write_filled(CUT_OTHER, LOAD, 3) == 0 && fsync(fd) == 0);
    printf("ext4-modes: punch synced\n");
    static unsigned char buf[CUT_WRITE_LEN];
    for (int k = 0; k < CUT_WRITE_LEN; k++)
        buf[k] = data_byte(CUT_WRITE_OFF + k, 4);
    CHECK(pwrite(fd, buf, CUT_WRITE_LEN, CUT_WRITE_OFF) == CUT_WRITE_LEN && fsync(fd) == 0);
    printf("ext4-modes: write synced\n");
    close(fd);
    CHECK(umount("/mnt/a") == 0);
    printf("ext4-modes: cut sequence done\n");
    return 0;
}

int cut_recovery(const char* dev)
{
    CHECK(mkdir("/mnt/r") == 0 && mount(dev, "/mnt/r", "ext4", 0, "data=journal") == 0);
    CHECK(umount("/mnt/r") == 0);
    printf("ext4-modes: recovered %s\n", dev);
    return 0;
}

char cut_order;  // 'c': the cut sequence, 'r': the boot after its cut, 's': both

// "MODE SEED MS ROUNDS", "cut", "sdb cut" or "recover" from the console.
bool read_orders()
{
    const char* p = read_orders_line("ext4-modes: orders?");
    if (!memcmp(p, "cut", 3) || !memcmp(p, "recover", 7) || !memcmp(p, "sdb cut", 7)) {
        cut_order = p[0];
        return true;
    }
    mode = nullptr;
    for (const data_mode& m : modes) {
        int len = strlen(m.name);
        if (!memcmp(p, m.name, len) && p[len] == ' ') {
            mode = &m;
            p += len;
        }
    }
    seed = number(p);
    row_ms = number(p);
    rounds = number(p);
    return mode && row_ms > 0 && rounds > 0;
}

}  // namespace

int main(int, char**, char**)
{
    if (mount("devtmpfs", "/dev", "devtmpfs") || mkdir("/mnt") || mkdir("/proc") || mount("proc", "/proc", "proc") ||
        !map_control() || !read_orders()) {
        printf("ext4-modes: set-up failed\n");
        return 100;
    }
    if (cut_order == 'r')
        return cut_recovery("/dev/sda");
    if (cut_order == 's')
        if (int err = cut_recovery("/dev/sdb"))
            return err;
    if (cut_order)
        return cut_sequence();
    changes = &ctl->done;
    printf("ext4-modes: %s, seed %u, %d ms a row, %d rounds\n", mode->name, seed, row_ms, rounds);
    int failed = 0;
    for (const volume& v : volumes) {
        if (stuck)
            break;
        failed += run_volume(v);
    }
    printf("ext4-modes: %s done, %d failed%s\n", mode->name, failed, stuck ? " (stuck)" : "");
    return failed;
}
