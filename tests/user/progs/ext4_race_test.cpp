// ext4's page cache against hole punching on the other CPU (racecheck.py).
// Processes of uid 65534, pinned to the two CPUs, loop over the calls of
// each row on files of their own, on fresh volumes made by mke2fs: sda
// (1 KiB blocks), sdb1 (4 KiB blocks), sdb2 (1 KiB blocks, which the user
// fills first) and sdb3 (1 KiB blocks without extents).  Rows:
//   pinned-page-direct-write: a direct read from a file of the other disk
//     into a shared mapping of the file pins its pages, while direct writes
//     into those pages and fsyncs go on;
//   punch-refill-stores: stores through a shared mapping into every page of
//     a preallocated file, punches of pages or of single blocks preallocated
//     again at once, each range then read through the cache and from the
//     disk, and fsyncs;
//   full-volume-punch-stores: the same on the volume the user filled, with
//     none to a few blocks given back;
//   pair-punch-stores, pair-direct-punch: two processes each store or
//     write, then punch, in their own half of a file, a few times a round,
//     each reading its half back after every pass; the punched ranges must
//     read zeroes and the rest what was written;
//   truncate-reads: a file written directly, cut short and grown again, its
//     grown part read back, while buffered reads of it go on;
//   own-mapping-io: reads, writes (buffered and direct), readahead and
//     madvise of a file from and into its own shared mapping, while its
//     pages are punched, preallocated again and cut;
//   overwrite-mapped-source: direct overwrites (sdb1 mounted again with
//     dioread_nolock) whose source is a mapping of the same file, while the
//     other CPU writes into a hole of it and fsyncs;
//   overwrite-beside-unwritten: direct overwrites, synchronous and
//     asynchronous, of one half of a file while the other CPU writes
//     directly, both ways, into the preallocated other half, each block of
//     which must then read back as written.
//   indirect-hole-cut, indirect-hole-punch: a file cut, or punched, inside
//     its double-indirect tree while the other CPU writes out pages into
//     holes beside the blocks that go;
//   xattr-block-writeback: writes into holes of a file and fsyncs on one
//     CPU while the other sets and removes an attribute that needs a block
//     of its own (sda and sdb3); no block may stay delayed after the fsync,
//     and the free count must come back once the file is deleted.
// After each row the file read through the cache must equal the file read
// from the disk, every process must end (at SIGKILL at the latest), and
// sync and umount must return; the host checks the console and runs
// e2fsck -fn.  On the command line "race_ms=N" sets the running time of the
// looping rows ("race_xattr_ms=N" that of xattr-block-writeback alone on each
// of its volumes), "race_rounds=N" the rounds of the pair and hole rows,
// "race_jitter=N" the most spins (of a few instructions) a pair process
// waits before each call, "race_seed=N" the seed of those waits and of the
// punches, and "race_only=N" runs the Nth row alone (and the umount);
// "trunc_cut=1" and "trunc_cut=2" run the power-cut load below, and the
// boot after its cut, in place of the rows.
#include "ext4_workers.h"

namespace {

using namespace workers;

constexpr long NR_CHMOD = 4015;
constexpr int O_DIRECT = 0x8000;
constexpr int FALLOC_KEEP_SIZE = 1, FALLOC_PUNCH_HOLE = 2;
constexpr int PAGE = 4096;

int race_ms = 3000;
int race_xattr_ms = -1;  // race_ms
int race_rounds = 150;
int race_jitter = 40000;
int race_only;
int trunc_mode;  // 1: trunc_cut, 2: trunc_replay
int race_seed = 1;

int punch(int fd, int off, int len) { return fallocate(fd, FALLOC_PUNCH_HOLE | FALLOC_KEEP_SIZE, off, len); }

unsigned char data_byte(int pos, int fill) { return (unsigned char)(pattern_byte(pos, fill) | 1); }

void fill_buf(unsigned char* buf, int off, int len, int fill)
{
    for (int k = 0; k < len; k++)
        buf[k] = data_byte(off + k, fill);
}

// ---------------------------------------------------------------------------
// The volumes and the files of the rows.

const volume volumes[] = {{"/dev/sda", "/mnt/a", "1k"},
                          {"/dev/sdb1", "/mnt/b", "4k"},
                          {"/dev/sdb2", "/mnt/c", "1k-filled"},
                          {"/dev/sdb3", "/mnt/d", "1k-indirect"}};

int do_umount(int k) { return umount(volumes[k].dir) == 0 ? 0 : 1; }

// The file as the cache has it must be the file on the disk: a page
// written to a block the file does not map, or read back in from blocks a
// punch freed, differs.
int cache_matches_disk(const char* path, int size)
{
    static unsigned char cached[128 * 1024], direct[128 * 1024] __attribute__((aligned(4096)));
    int fd = open(path, O_RDONLY);
    int dfd = open(path, O_RDONLY | O_DIRECT);
    CHECK(fd >= 0 && dfd >= 0 && size <= (int)sizeof cached);
    CHECK(fsync(fd) == 0);
    CHECK(pread(fd, cached, size, 0) == size);
    int aligned = (size + PAGE - 1) & ~(PAGE - 1);
    CHECK(pread(dfd, direct, aligned, 0) == size);
    close(dfd);
    close(fd);
    for (int k = 0; k < size; k++) {
        if (cached[k] != direct[k]) {
            printf("    %s: byte %d is %02x in the cache, %02x on the disk\n", path, k, cached[k], direct[k]);
            return 1;
        }
    }
    return 0;
}

// Ends a row: the workers must stop when told (or at least at SIGKILL),
// sync must return, and the file must read the same from the cache and
// the disk.
int end_row(pid_t* pids, int n, long ms, const char* path, int size)
{
    sleep_ms(ms);
    ctl->stop = 1;
    bool bad = false;
    CHECK(reap(pids, n, 20000, &bad) == 0);
    CHECK(!bad);
    CHECK(returns_within(do_sync, 0, 60000, "sync") == 0);
    return cache_matches_disk(path, size);
}

// ---------------------------------------------------------------------------
// pinned-page-direct-write: a shared mapping of F at the start of a larger
// area takes a direct read from H, so that the read pins F's pages 1 to 15
// while it runs; a direct write into those pages cannot drop them and writes
// through the cache instead, then writes them out and drops what it can.

constexpr const char* PINNED = "/mnt/a/u/pinned";
constexpr const char* SOURCE = "/mnt/b/u/source";
constexpr int PINNED_SIZE = 64 * 1024, AREA = 260 * 1024, SOURCE_READ = 256 * 1024;

int pin_reader(int)
{
    // A shared mapping must start on a cache colour of its file offset.
    constexpr unsigned long SHMLBA = 0x40000;
    auto* space = (unsigned char*)mmap(nullptr, AREA + SHMLBA, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    auto* area = (unsigned char*)(((unsigned long)space + SHMLBA - 1) & ~(SHMLBA - 1));
    int fd = open(PINNED, O_RDWR);
    CHECK(!mmap_failed(space) && fd >= 0);
    CHECK(mmap(area, PINNED_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) == area);
    while (!ctl->stop) {
        int h = open(SOURCE, O_RDWR | O_DIRECT);
        CHECK(h >= 0);
        CHECK(pread(h, area + PAGE, SOURCE_READ, 0) == SOURCE_READ);
        close(h);
    }
    return 0;
}

int direct_writer(int fill)
{
    static unsigned char buf[PAGE] __attribute__((aligned(4096)));
    while (!ctl->stop) {
        int fd = open(PINNED, O_RDWR | O_DIRECT);
        CHECK(fd >= 0);
        for (int k = 1; k < 16 && !ctl->stop; k++) {
            fill_buf(buf, k * PAGE, PAGE, fill++);
            CHECK(pwrite(fd, buf, PAGE, k * PAGE) == PAGE);
        }
        close(fd);
    }
    return 0;
}

// fsync of path every 2 ms.
const char* synced_path;
int syncer(int)
{
    int fd = open(synced_path, O_RDWR);
    CHECK(fd >= 0);
    while (!ctl->stop) {
        CHECK(fsync(fd) == 0);
        sleep_ms(2);
    }
    return 0;
}

int test_pinned_page_direct_write()
{
    int fd = new_user_file(PINNED);
    int h = new_user_file(SOURCE);
    CHECK(fd >= 0 && h >= 0);
    static unsigned char buf[SOURCE_READ];
    fill_buf(buf, 0, SOURCE_READ, 1);
    CHECK(pwrite(fd, buf, PINNED_SIZE, 0) == PINNED_SIZE && fsync(fd) == 0);
    fill_buf(buf, 0, SOURCE_READ, 2);
    CHECK(pwrite(h, buf, SOURCE_READ, 0) == SOURCE_READ && fsync(h) == 0);
    close(h);
    close(fd);
    synced_path = PINNED;
    pid_t pids[3] = {spawn(0, pin_reader, 0), spawn(1, direct_writer, 3), spawn(1, syncer, 0)};
    return end_row(pids, 3, race_ms, PINNED, PINNED_SIZE);
}

// ---------------------------------------------------------------------------
// punch-refill-stores: a store into each page of a 64 KiB preallocated file
// in turn, punches preallocated again at once, and fsyncs.  A page faulted
// in, or a block mapped by a store into a page the punch keeps in part,
// while the punch had dropped the page but not yet freed the blocks kept
// them: writeback then met blocks of an unwritten extent that was gone, or
// wrote the page to freed blocks.

constexpr int STORE_SIZE = 64 * 1024;
constexpr const char* FILLER = "/mnt/c/u/filler";
const char* store_path;

int storer(int) { return store_until_stopped(store_path, STORE_SIZE); }

// Punches a range and preallocates it again.  The stores put
// only bytes other than zero into the file, and nothing else writes it: a
// byte the cache holds as such must be so on the disk once the range is
// written out, or its page went to blocks the file no longer maps.  No
// space is no fault on the full volume.
bool tight;
int puncher(int)
{
    static unsigned char cached[3 * PAGE], direct[3 * PAGE] __attribute__((aligned(4096)));
    int fd = open(store_path, O_RDWR);
    int dfd = open(store_path, O_RDONLY | O_DIRECT);
    CHECK(fd >= 0 && dfd >= 0);
    u32 state = (u32)race_seed * 0x9e3779b9u | 1;
    while (!ctl->stop) {
        // Whole pages, or blocks of 1 KiB that leave parts of pages.
        int unit = rnd(state, 2) ? PAGE : 1024;
        int off = (int)rnd(state, STORE_SIZE / unit) * unit;
        int len = unit == PAGE ? (int)(1 + rnd(state, 2)) * PAGE : (int)(1 + rnd(state, 8)) * 1024;
        if (off + len > STORE_SIZE)
            len = STORE_SIZE - off;
        // Splitting an extent may need a block too.
        int ret = punch(fd, off, len);
        if (ret == 0 || (tight && ret == -ENOSPC))
            ret = fallocate(fd, 0, off, len);
        if (ret != 0 && !(tight && ret == -ENOSPC)) {
            printf("    punch or fallocate of %d+%d: %d\n", off, len, ret);
            return 1;
        }

        CHECK(pread(fd, cached, len, off) == len);
        CHECK(pread(dfd, direct, len, off) == len);
        for (int k = 0; k < len; k++) {
            if (cached[k] && !direct[k]) {
                printf("    byte %d is %02x in the cache, 0 on the disk\n", off + k, cached[k]);
                return 1;
            }
        }
    }
    return 0;
}

int run_store_row(const char* path, long ms)
{
    store_path = synced_path = path;
    pid_t pids[3] = {spawn(0, storer, 0), spawn(1, puncher, 0), spawn(0, syncer, 0)};
    return end_row(pids, 3, ms, path, STORE_SIZE);
}

// A new preallocated file of the workers' user.
int new_prealloc_file(const char* path)
{
    int fd = new_user_file(path);
    CHECK(fd >= 0 && sys(NR_FTRUNCATE, fd, STORE_SIZE) == 0);
    CHECK(fallocate(fd, 0, 0, STORE_SIZE) == 0 && fsync(fd) == 0);
    close(fd);
    return 0;
}

int test_punch_refill_stores()
{
    const char* path = "/mnt/a/u/prealloc";
    CHECK(new_prealloc_file(path) == 0);
    return run_store_row(path, race_ms);
}

// The user fills the volume, then gives give bytes back.
int fill_volume(int give)
{
    static unsigned char buf[16 * 1024];
    int fd = open(FILLER, O_RDWR | O_CREAT | O_TRUNC, 0644);
    CHECK(fd >= 0);
    int size = 0;
    for (;;) {
        int n = pwrite(fd, buf, sizeof buf, size);
        if (n <= 0) {
            CHECK(n == -ENOSPC);
            break;
        }
        size += n;
    }
    CHECK(fsync(fd) == 0);
    CHECK(sys(NR_FTRUNCATE, fd, size > give ? size - give : 0) == 0);
    CHECK(fsync(fd) == 0);
    close(fd);
    return 0;
}

// The row above on a volume the user filled, with none to a few blocks
// given back, one phase each: where a reservation fails while a commit
// could give blocks back, the wait for that commit must not hold the page
// lock or the block-map lock, which the commit may wait for.
int test_full_volume_punch_stores()
{
    const char* path = "/mnt/c/u/prealloc";
    static const int gives[] = {0, 1, 2, 4};  // KiB
    tight = true;
    for (int give : gives) {
        sys(NR_UNLINK, (long)FILLER);
        CHECK(sys(NR_SYNC) == 0);
        CHECK(new_prealloc_file(path) == 0);
        pid_t filler = spawn(0, fill_volume, give * 1024);
        int status = -1;
        CHECK(filler > 0 && waitpid(filler, &status, 0) == filler && status == 0);
        ctl->stop = 0;
        if (int err = run_store_row(path, race_ms / 2)) {
            printf("    with %d KiB given back\n", give);
            return err;
        }
    }
    tight = false;
    return 0;
}

// ---------------------------------------------------------------------------
// pair-*: two processes at once, each in its own half of a new file, each
// going through its fixed calls a few times, waiting a random while before
// each, and reading its half back through the cache after every pass.

enum class call : char { store, dwrite, write, punch };
struct pair_call {
    call kind;
    int off, len;
};
struct pair_row {
    const char* path;
    int prealloc_off, prealloc_len;  // fallocate(0) at the start, or a size when len is 0
    int mid;                         // where the second half begins
    pair_call calls[2][4];
    int counts[2];
};

// A punch and the other CPU's work beside it: stale bytes in the punched
// range are pages read back in (around a fault, or by a read) while the
// punch had dropped them but not yet freed their blocks.
const pair_row pair_rows[] = {
    {"/mnt/a/u/pair",
     54272,
     0,
     40960,
     {{{call::store, 32393, 7414}, {call::punch, 26508, 9145}},
      {{call::store, 51911, 2361}, {call::punch, 43221, 8333}, {call::store, 41637, 5629}}},
     {2, 3}},
    {"/mnt/b/u/pair",
     46080,
     30720,
     57344,
     {{{call::dwrite, 40960, 12288}, {call::punch, 44937, 8317}},
      {{call::dwrite, 57344, 8192}, {call::punch, 60297, 5181}, {call::write, 61398, 413}, {call::store, 66783, 57}}},
     {2, 4}},
};

// Each half's calls run this many times a round: the state they leave is
// the same every time, and the two halves drift against each other.
constexpr int PAIR_PASSES = 6;
constexpr int PAIR_SPAN = 80 * 1024;
unsigned char pair_model[PAIR_SPAN];
volatile unsigned char* pair_map;
const pair_row* cur_pair;
int pair_round, pair_size;

int pair_fill(int half, int j) { return pair_round * 16 + half * 4 + j + 1; }

// What the calls of a half leave in the file.
void pair_apply(int half)
{
    const pair_row& row = *cur_pair;
    for (int j = 0; j < row.counts[half]; j++) {
        const pair_call& c = row.calls[half][j];
        for (int k = c.off; k < c.off + c.len && k < pair_size; k++)
            pair_model[k] = c.kind == call::punch ? 0 : data_byte(k, pair_fill(half, j));
    }
}

int pair_compare(const unsigned char* back, int from, int to, const char* how)
{
    for (int k = from; k < to; k++) {
        if (back[k] != pair_model[k]) {
            printf("    round %d: byte %d reads %02x, not %02x (%s)\n", pair_round, k, back[k], pair_model[k], how);
            return 1;
        }
    }
    return 0;
}

int pair_worker(int half)
{
    static unsigned char buf[16 * 1024] __attribute__((aligned(4096)));
    static unsigned char back[PAIR_SPAN];
    const pair_row& row = *cur_pair;
    int from = half ? row.mid : 0, to = half ? pair_size : row.mid;
    int fd = open(row.path, O_RDWR);
    int dfd = open(row.path, O_RDWR | O_DIRECT);
    CHECK(fd >= 0 && dfd >= 0);
    __atomic_fetch_add(&ctl->ready, 1, __ATOMIC_SEQ_CST);
    while (!ctl->go) {
    }
    u32 state = (u32)(race_seed * 1000003 + pair_round * 2 + half) * 2654435761u | 1;
    for (int pass = 0; pass < PAIR_PASSES; pass++) {
        for (int j = 0; j < row.counts[half]; j++) {
            const pair_call& c = row.calls[half][j];
            for (u32 spin = rnd(state, race_jitter); spin; spin--)
                asm volatile("");
            switch (c.kind) {
            case call::store:
                for (int k = 0; k < c.len; k++)
                    pair_map[c.off + k] = data_byte(c.off + k, pair_fill(half, j));
                break;
            case call::write:
            case call::dwrite:
                fill_buf(buf, c.off, c.len, pair_fill(half, j));
                CHECK(pwrite(c.kind == call::dwrite ? dfd : fd, buf, c.len, c.off) == c.len);
                break;
            case call::punch:
                CHECK(punch(fd, c.off, c.len) == 0);
                break;
            }
        }
        CHECK(pread(fd, back + from, to - from, from) == to - from);
        CHECK(pair_compare(back, from, to, "cached, in the round") == 0);
    }
    return 0;
}

int run_pair_round(const pair_row& row)
{
    memset(pair_model, 0, sizeof pair_model);
    pair_apply(0);
    pair_apply(1);
    int fd = new_user_file(row.path);
    CHECK(fd >= 0);
    if (row.prealloc_len)
        CHECK(fallocate(fd, 0, row.prealloc_off, row.prealloc_len) == 0);
    else
        CHECK(sys(NR_FTRUNCATE, fd, row.prealloc_off) == 0);
    pair_map = (volatile unsigned char*)mmap(nullptr, pair_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    CHECK(!mmap_failed((void*)pair_map));
    ctl->ready = 0;
    ctl->go = 0;
    pid_t pids[2] = {spawn(0, pair_worker, 0), spawn(1, pair_worker, 1)};
    while (ctl->ready < 2) {
        int status;
        CHECK(waitpid(-1, &status, WNOHANG) <= 0);
    }
    ctl->go = 1;
    bool bad = false;
    CHECK(reap(pids, 2, 20000, &bad) == 0);
    CHECK(!bad);
    CHECK(munmap((void*)pair_map, pair_size) == 0);
    CHECK(fsync(fd) == 0);
    close(fd);

    static unsigned char back[PAIR_SPAN] __attribute__((aligned(4096)));
    for (int direct = 0; direct < 2; direct++) {
        int rfd = open(row.path, direct ? O_RDONLY | O_DIRECT : O_RDONLY);
        CHECK(rfd >= 0);
        CHECK(pread(rfd, back, (pair_size + PAGE - 1) & ~(PAGE - 1), 0) == pair_size);
        close(rfd);
        CHECK(pair_compare(back, 0, pair_size, direct ? "from the disk" : "cached") == 0);
    }
    return 0;
}

int run_pair_row(const pair_row& row)
{
    cur_pair = &row;
    pair_size = row.prealloc_len ? row.prealloc_off + row.prealloc_len : row.prealloc_off;
    for (pair_round = 0; pair_round < race_rounds; pair_round++)
        if (int err = run_pair_round(row))
            return err;
    return 0;
}

int test_pair_punch_stores() { return run_pair_row(pair_rows[0]); }
int test_pair_direct_punch() { return run_pair_row(pair_rows[1]); }

// ---------------------------------------------------------------------------
// truncate-reads: a file written and synced, cut short and grown again, its
// grown part must read zeroes, while buffered reads of the whole file (and
// their readahead) go on on the other CPU.  A read that saw the old size
// could bring pages back past the new one, from blocks about to be freed.

constexpr const char* TRUNCATED = "/mnt/a/u/truncated";
constexpr int TRUNC_SIZE = 64 * 1024;

int whole_reader(int)
{
    static unsigned char buf[TRUNC_SIZE];
    int fd = open(TRUNCATED, O_RDONLY);
    CHECK(fd >= 0);
    while (!ctl->stop)
        CHECK(pread(fd, buf, TRUNC_SIZE, 0) >= 0);
    return 0;
}

// Writes the file directly, so that its pages leave the cache and the reads
// read them in again.
int truncator(int)
{
    static unsigned char buf[TRUNC_SIZE] __attribute__((aligned(4096))), back[TRUNC_SIZE];
    int fd = open(TRUNCATED, O_RDWR);
    int dfd = open(TRUNCATED, O_RDWR | O_DIRECT);
    CHECK(fd >= 0 && dfd >= 0);
    u32 state = (u32)race_seed * 0x85ebca6bu | 1;
    for (int fill = 20; !ctl->stop; fill++) {
        fill_buf(buf, 0, TRUNC_SIZE, fill);
        int written = pwrite(dfd, buf, TRUNC_SIZE, 0);
        if (written != TRUNC_SIZE)
            printf("    direct write of %d bytes: %d\n", TRUNC_SIZE, written);
        CHECK(written == TRUNC_SIZE);
        int size = (int)rnd(state, TRUNC_SIZE);
        CHECK(sys(NR_FTRUNCATE, fd, size) == 0 && sys(NR_FTRUNCATE, fd, TRUNC_SIZE) == 0);
        // The blocks the cut freed come back with the commit: without one
        // the loop would run out of space long before the journal commits.
        CHECK(fsync(fd) == 0);
        CHECK(pread(fd, back, TRUNC_SIZE, 0) == TRUNC_SIZE);
        for (int k = size; k < TRUNC_SIZE; k++) {
            if (back[k]) {
                printf("    cut to %d and grown: byte %d reads %02x\n", size, k, back[k]);
                return 1;
            }
        }
    }
    return 0;
}

int test_truncate_reads()
{
    int fd = new_user_file(TRUNCATED);
    CHECK(fd >= 0 && sys(NR_FTRUNCATE, fd, TRUNC_SIZE) == 0);
    close(fd);
    pid_t pids[2] = {spawn(0, whole_reader, 0), spawn(1, truncator, 0)};
    return end_row(pids, 2, race_ms, TRUNCATED, TRUNC_SIZE);
}

// ---------------------------------------------------------------------------
// own-mapping-io: reads, direct reads and writes of a file whose user memory
// is the file's own shared mapping (the copies fault pages of the file in
// while the call holds its pages or its i_mutex), readahead and
// madvise(WILLNEED) of it, while the other CPU punches its pages and blocks,
// preallocates them again and cuts the file to its own size.  A fault or a
// fill must neither bring back a page whose blocks a punch is freeing nor
// wait for a lock its own call already holds.

constexpr long NR_MADVISE = 4218, NR_READAHEAD = 4223;
constexpr int MADV_WILLNEED = 3;
constexpr const char* OWN_MAPPED = "/mnt/a/u/ownmap";
constexpr int OWN_SIZE = 128 * 1024;

int own_mapping_io(int k)
{
    int fd = open(OWN_MAPPED, O_RDWR);
    int dfd = open(OWN_MAPPED, O_RDWR | O_DIRECT);
    CHECK(fd >= 0 && dfd >= 0);
    auto* map = (unsigned char*)mmap(nullptr, OWN_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    CHECK(!mmap_failed(map));
    u32 state = (u32)(race_seed * 2 + k) * 0x27d4eb2du | 1;
    // The source and the destination of a copy lie in different halves.
    constexpr int HALF = OWN_SIZE / 2;
    while (!ctl->stop) {
        int len = (int)(1 + rnd(state, 8)) * PAGE;
        int a = (int)rnd(state, HALF / PAGE - 8) * PAGE, b = HALF + (int)rnd(state, HALF / PAGE - 8) * PAGE;
        if (rnd(state, 2)) {
            int t = a;
            a = b;
            b = t;
        }
        int r;
        switch (rnd(state, 6)) {
        case 0: r = pread(fd, map + b, len, a); break;
        case 1: r = pread(dfd, map + b, len, a); break;
        case 2: r = pwrite(fd, map + a, len, b); break;
        case 3: r = pwrite(dfd, map + a, len, b); break;
        case 4: r = sys(NR_MADVISE, (long)(map + a), len, MADV_WILLNEED); break;
        default: r = sys(NR_READAHEAD, fd, 0, a, 0, len); break;
        }
        if (r < 0) {
            printf("    own-mapping I/O: %d\n", r);
            return 1;
        }
    }
    return 0;
}

// Punches ranges of whole pages or of single blocks and preallocates them
// again, and now and then cuts the file to its own size (a truncation) or
// fsyncs it.
int own_mapping_puncher(int)
{
    int fd = open(OWN_MAPPED, O_RDWR);
    CHECK(fd >= 0);
    u32 state = (u32)race_seed * 0x9e3779b9u | 1;
    while (!ctl->stop) {
        int unit = rnd(state, 2) ? PAGE : 1024;
        int off = (int)rnd(state, OWN_SIZE / unit) * unit;
        int len = (int)(1 + rnd(state, 8)) * unit;
        if (off + len > OWN_SIZE)
            len = OWN_SIZE - off;
        int ret = punch(fd, off, len);
        if (ret == 0)
            ret = fallocate(fd, 0, off, len);
        if (ret == 0 && rnd(state, 4) == 0)
            ret = sys(NR_FTRUNCATE, fd, OWN_SIZE);
        if (ret == 0 && rnd(state, 8) == 0)
            ret = fsync(fd);
        if (ret != 0) {
            printf("    punch, fallocate or cut of %d+%d: %d\n", off, len, ret);
            return 1;
        }
    }
    return 0;
}

int test_own_mapping_io()
{
    static unsigned char buf[OWN_SIZE];
    int fd = new_user_file(OWN_MAPPED);
    CHECK(fd >= 0);
    fill_buf(buf, 0, OWN_SIZE, 5);
    CHECK(pwrite(fd, buf, OWN_SIZE, 0) == OWN_SIZE && fsync(fd) == 0);
    close(fd);
    pid_t pids[3] = {spawn(0, own_mapping_io, 0), spawn(1, own_mapping_puncher, 0), spawn(1, own_mapping_io, 1)};
    return end_row(pids, 3, race_ms, OWN_MAPPED, OWN_SIZE);
}

// ---------------------------------------------------------------------------
// overwrite-mapped-source: on a volume mounted with dioread_nolock, a direct
// write over allocated blocks of a file whose pages are not cached (an
// overwrite, which runs without i_mutex) takes its bytes from a mapping of
// another range of the same file, read in by the pin one page at a time;
// meanwhile the other CPU writes a page into a hole of the file and fsyncs
// it, and the write-out takes the block-map lock exclusively, holding that
// page's lock.  The source is an allocated range, whose lookups the
// write-out's wait for the lock must not hold up, or the hole the page is
// written into, whose fault waits for that page.  The volume is mounted
// again before every round, so that the lookups miss.

constexpr const char* OVERWRITTEN = "/mnt/b/u/overwritten";
constexpr int OVER_SPAN = 256 * 1024, OVER_HOLE = 2 * OVER_SPAN, OVER_SIZE = 4 * OVER_SPAN;
constexpr int MADV_RANDOM = 1;
unsigned char over_data[OVER_SPAN];

// Odd rounds map the hole, even ones the allocated range; rounds 2 and 3 of
// every four map it privately.
bool source_in_hole(int round) { return round & 1; }

int mapped_source_overwriter(int round)
{
    int dfd = open(OVERWRITTEN, O_RDWR | O_DIRECT);
    CHECK(dfd >= 0);
    int from = source_in_hole(round) ? OVER_HOLE : OVER_SPAN;
    auto* src = (unsigned char*)mmap(nullptr, OVER_SPAN, PROT_READ, round & 2 ? MAP_PRIVATE : MAP_SHARED, dfd,
                                     from / PAGE);
    // One page per fault: every page's read-in looks its block up.
    CHECK(!mmap_failed(src) && sys(NR_MADVISE, (long)src, OVER_SPAN, MADV_RANDOM) == 0);
    __atomic_fetch_add(&ctl->ready, 1, __ATOMIC_SEQ_CST);
    while (!ctl->go) {
    }
    int n = pwrite(dfd, src, OVER_SPAN, 0);
    if (n != OVER_SPAN)
        printf("    round %d: direct write of %d bytes: %d\n", round, OVER_SPAN, n);
    return n == OVER_SPAN ? 0 : 1;
}

// Where the hole's page goes: inside the source in the rounds that map the
// hole, beyond it otherwise.
int hole_page_pos(int round)
{
    u32 state = (u32)(race_seed * 7919 + round) * 2654435761u | 1;
    int from = source_in_hole(round) ? OVER_HOLE : OVER_HOLE + OVER_SPAN;
    return from + (int)rnd(state, OVER_SPAN / PAGE) * PAGE;
}

int hole_writer(int round)
{
    static unsigned char buf[PAGE];
    int fd = open(OVERWRITTEN, O_RDWR);
    CHECK(fd >= 0);
    int pos = hole_page_pos(round);
    fill_buf(buf, pos, PAGE, round);
    u32 state = (u32)(race_seed * 104729 + round) * 2654435761u | 1;
    __atomic_fetch_add(&ctl->ready, 1, __ATOMIC_SEQ_CST);
    while (!ctl->go) {
    }
    for (u32 spin = rnd(state, race_jitter); spin; spin--)
        asm volatile("");
    CHECK(pwrite(fd, buf, PAGE, pos) == PAGE);
    CHECK(fsync(fd) == 0);
    return 0;
}

// The overwritten range holds the source's bytes, on the disk: the
// allocated range's, or the hole's zeroes with the page written into it
// (whole, or not yet) where the write landed.
int overwrite_matches_source(int round)
{
    static unsigned char back[OVER_SPAN] __attribute__((aligned(4096)));
    int dfd = open(OVERWRITTEN, O_RDONLY | O_DIRECT);
    CHECK(dfd >= 0 && pread(dfd, back, OVER_SPAN, 0) == OVER_SPAN);
    close(dfd);
    int written = source_in_hole(round) ? hole_page_pos(round) - OVER_HOLE : -1;
    for (int page = 0; page < OVER_SPAN; page += PAGE) {
        bool zeroes = true, data = true;
        for (int k = page; k < page + PAGE; k++) {
            zeroes = zeroes && back[k] == 0;
            data = data && back[k] == (written < 0 ? over_data[k] : data_byte(OVER_HOLE + k, round));
        }
        if (written < 0 ? !data : !(zeroes || (page == written && data))) {
            printf("    round %d: the page at %d holds neither the source's bytes nor zeroes\n", round, page);
            return 1;
        }
    }
    return 0;
}

int test_overwrite_mapped_source()
{
    int fd = new_user_file(OVERWRITTEN);
    CHECK(fd >= 0);
    static unsigned char first[OVER_SPAN];
    fill_buf(first, 0, OVER_SPAN, 8);
    fill_buf(over_data, OVER_SPAN, OVER_SPAN, 9);
    CHECK(pwrite(fd, first, OVER_SPAN, 0) == OVER_SPAN && pwrite(fd, over_data, OVER_SPAN, OVER_SPAN) == OVER_SPAN);
    CHECK(fsync(fd) == 0);
    close(fd);
    long until = now_ms() + race_ms;
    for (int round = 0; round < 8 || now_ms() < until; round++) {
        // A fresh hole, no cached page and no cached mapping every round.
        fd = open(OVERWRITTEN, O_RDWR);
        CHECK(fd >= 0 && sys(NR_FTRUNCATE, fd, OVER_HOLE) == 0 && sys(NR_FTRUNCATE, fd, OVER_SIZE) == 0);
        CHECK(fsync(fd) == 0);
        close(fd);
        CHECK(umount("/mnt/b") == 0 && mount("/dev/sdb1", "/mnt/b", "ext4", 0, "dioread_nolock") == 0);
        ctl->ready = 0;
        ctl->go = 0;
        pid_t pids[2] = {spawn(0, mapped_source_overwriter, round), spawn(1, hole_writer, round)};
        while (ctl->ready < 2) {
            int status;
            CHECK(waitpid(-1, &status, WNOHANG) <= 0);
        }
        ctl->go = 1;
        bool bad = false;
        if (reap(pids, 2, 20000, &bad) != 0 || bad || overwrite_matches_source(round)) {
            printf("    in round %d, the source %s\n", round, source_in_hole(round) ? "in the hole" : "allocated");
            return 1;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// overwrite-beside-unwritten: an overwrite runs without i_mutex, beside a
// direct write into preallocated blocks of the same file that holds it;
// the latter's unwritten extents are converted after its data is on the
// disk, at its completion for an asynchronous request, and which request
// is to convert them must not be mixed up with the overwrite's.  The
// overwriter alternates asynchronous and synchronous requests over the
// allocated half; the writer writes single blocks into the preallocated
// half, both ways too, and reads each back from the disk.

constexpr long NR_IO_SETUP = 4241, NR_IO_GETEVENTS = 4243, NR_IO_SUBMIT = 4244;
constexpr unsigned short AIO_PWRITE = 1;
constexpr const char* BESIDE = "/mnt/b/u/beside", *BESIDE_SOURCE = "/mnt/b/u/beside-source";
constexpr int BESIDE_HALF = 1024 * 1024, BESIDE_CHUNK = 16 * 1024;

struct aio_event {
    u64 data, obj;
    long long res, res2;
};
static_assert(sizeof(aio_event) == 32);

struct aio_cb {
    u64 data;
    u32 key, reserved1;
    unsigned short opcode;
    short prio;
    u32 fd;
    u64 buf, nbytes;
    long long offset;
    u64 reserved2;
    u32 flags, resfd;
};
static_assert(sizeof(aio_cb) == 64);

// One direct write, asynchronous or not: what it returned.
long direct_write(unsigned long ctx, int fd, const void* buf, int n, int pos, bool async)
{
    if (!async)
        return pwrite(fd, buf, n, pos);
    aio_cb cb = {};
    cb.opcode = AIO_PWRITE;
    cb.fd = (u32)fd;
    cb.buf = (unsigned long)buf;
    cb.nbytes = (u64)n;
    cb.offset = pos;
    aio_cb* list[1] = {&cb};
    long r = sys(NR_IO_SUBMIT, ctx, 1, (long)list);
    if (r != 1)
        return r < 0 ? r : -1;
    aio_event ev = {};
    r = sys(NR_IO_GETEVENTS, ctx, 1, 1, (long)&ev, 0);
    return r == 1 ? ev.res : -1;
}

int beside_overwriter(int)
{
    static unsigned char buf[BESIDE_CHUNK] __attribute__((aligned(4096)));
    unsigned long ctx = 0;
    int fd = open(BESIDE, O_RDWR | O_DIRECT);
    CHECK(fd >= 0 && sys(NR_IO_SETUP, 4, (long)&ctx) == 0);
    fill_buf(buf, 0, BESIDE_CHUNK, 11);
    __atomic_fetch_add(&ctl->ready, 1, __ATOMIC_SEQ_CST);
    for (int k = 0; !ctl->stop; k++) {
        int pos = (k % (BESIDE_HALF / BESIDE_CHUNK)) * BESIDE_CHUNK;
        long n = direct_write(ctx, fd, buf, BESIDE_CHUNK, pos, k & 1);
        if (n != BESIDE_CHUNK) {
            printf("    overwrite of %d at %d: %ld\n", BESIDE_CHUNK, pos, n);
            return 1;
        }
    }
    return 0;
}

int beside_writer(int)
{
    static unsigned char want[PAGE], back[PAGE] __attribute__((aligned(4096)));
    unsigned long ctx = 0;
    int fd = open(BESIDE, O_RDWR | O_DIRECT), sfd = open(BESIDE_SOURCE, O_RDONLY);
    CHECK(fd >= 0 && sfd >= 0 && sys(NR_IO_SETUP, 4, (long)&ctx) == 0);
    auto* src = (unsigned char*)mmap(nullptr, BESIDE_HALF, PROT_READ, MAP_SHARED, sfd, 0);
    CHECK(!mmap_failed(src) && sys(NR_MADVISE, (long)src, BESIDE_HALF, MADV_RANDOM) == 0);
    __atomic_fetch_add(&ctl->ready, 1, __ATOMIC_SEQ_CST);
    for (int k = 0; k < BESIDE_HALF / PAGE && !ctl->stop; k++) {
        int pos = BESIDE_HALF + k * PAGE;
        fill_buf(want, pos, PAGE, 12);
        bool async = (k >> 1) & 1;
        // The source page is read in while the request is being set up.
        long n = direct_write(ctx, fd, src + k * PAGE, PAGE, pos, async);
        if (n != PAGE || pread(fd, back, PAGE, pos) != PAGE) {
            printf("    direct write of %d at %d: %ld\n", PAGE, pos, n);
            return 1;
        }
        if (memcmp(back, want, PAGE) != 0) {
            printf("    the %s direct write at %d reads back as %s\n", async ? "asynchronous" : "synchronous", pos,
                   back[0] == 0 ? "zeroes" : "other bytes");
            return 1;
        }
    }
    return 0;
}

int test_overwrite_beside_unwritten()
{
    CHECK(umount("/mnt/b") == 0 && mount("/dev/sdb1", "/mnt/b", "ext4", 0, "dioread_nolock") == 0);
    static unsigned char first[BESIDE_CHUNK];
    int sfd = new_user_file(BESIDE_SOURCE);
    CHECK(sfd >= 0);
    for (int pos = 0; pos < BESIDE_HALF; pos += BESIDE_CHUNK) {
        fill_buf(first, BESIDE_HALF + pos, BESIDE_CHUNK, 12);
        CHECK(pwrite(sfd, first, BESIDE_CHUNK, pos) == BESIDE_CHUNK);
    }
    CHECK(fsync(sfd) == 0);
    close(sfd);
    fill_buf(first, 0, BESIDE_CHUNK, 10);
    long until = now_ms() + race_ms;
    for (int round = 0; round < 8 || now_ms() < until; round++) {
        int fd = new_user_file(BESIDE);
        CHECK(fd >= 0);
        for (int pos = 0; pos < BESIDE_HALF; pos += BESIDE_CHUNK)
            CHECK(pwrite(fd, first, BESIDE_CHUNK, pos) == BESIDE_CHUNK);
        CHECK(fallocate(fd, 0, BESIDE_HALF, BESIDE_HALF) == 0 && fsync(fd) == 0);
        close(fd);
        // No cached page: the direct writes over the first half are overwrites.
        CHECK(umount("/mnt/b") == 0 && mount("/dev/sdb1", "/mnt/b", "ext4", 0, "dioread_nolock") == 0);
        ctl->ready = 0;
        ctl->stop = 0;
        pid_t over = spawn(0, beside_overwriter, round);
        while (ctl->ready < 1) {
        }
        pid_t writer = spawn(1, beside_writer, round);
        int status = 0;
        CHECK(waitpid(writer, &status, 0) == writer);
        ctl->stop = 1;
        pid_t pids[1] = {over};
        bool bad = false;
        if (status != 0 || reap(pids, 1, 20000, &bad) != 0 || bad) {
            printf("    in round %d\n", round);
            return 1;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// indirect-hole-cut, indirect-hole-punch (sdb3: 1 KiB blocks, no extents): a
// small file whose double-indirect tree holds a block past the cut (or in
// the punched range) and holes before it, while the other CPU writes pages
// into holes that stay (below the cut, outside the punch) and writes them
// out, and a third process fsyncs another file all along.  The file is
// small, so that its cut or punch runs short of credits at once and,
// finding the transaction closing, restarts its handle, which drops the
// data lock: a hole filled then must neither be freed with the subtree
// around it nor hang from an indirect block freed as empty.  After each
// round every page written reads back from the disk and the file holds
// those pages and the indirect blocks over them, no more and no less.

constexpr const char* HOLED = "/mnt/d/u/holed";
constexpr const char* HOLE_COMMITS = "/mnt/d/u/commits";
constexpr int HB = 1024, HP = 256, HOLE_DIND = 12 + HP;  // the first double-indirect block
// The cut: slot 128 of the fifth indirect block below the double-indirect
// one; the punch: the lower half of the sixth.
constexpr int HOLE_CHILD = 4, HOLE_SLOT = 128, HOLE_PUNCHED_CHILD = 5;
constexpr int hole_block(int child, int slot) { return HOLE_DIND + child * HP + slot; }

struct hole_page {
    int child, slot;
};
// Below the cut: holes of the indirect block the cut falls in and of those
// before it, all inside the subtree the cut walks.
constexpr hole_page hole_cut_pages[] = {{0, 0}, {1, 128}, {2, 0}, {3, 200}, {4, 0}, {4, 32}, {4, 64}, {4, 124}};
// Beside the punch: the upper half of the indirect block it empties.
constexpr hole_page hole_punch_pages[] = {{HOLE_PUNCHED_CHILD, 128}, {HOLE_PUNCHED_CHILD, 160},
                                          {HOLE_PUNCHED_CHILD, 192}, {HOLE_PUNCHED_CHILD, 224}};
constexpr int HOLE_CUT_PAGES = sizeof hole_cut_pages / sizeof hole_cut_pages[0];
constexpr int HOLE_PUNCH_PAGES = sizeof hole_punch_pages / sizeof hole_punch_pages[0];

const hole_page* hole_pages(bool punch_form, int* n)
{
    *n = punch_form ? HOLE_PUNCH_PAGES : HOLE_CUT_PAGES;
    return punch_form ? hole_punch_pages : hole_cut_pages;
}

int indirect_hole_writer(int punch_form)
{
    static unsigned char buf[PAGE];
    int fd = open(HOLED, O_RDWR);
    CHECK(fd >= 0);
    u32 state = (u32)race_seed * 0x9e3779b1u | 1;
    int n;
    const hole_page* pages = hole_pages(punch_form, &n);
    for (int round = 0; round < race_rounds; round++) {
        while (ctl->go != round + 1)
            if (ctl->stop)
                return 0;
        for (int k = 0; k < n; k++) {
            int pos = hole_block(pages[k].child, pages[k].slot) * HB;
            fill_buf(buf, pos, PAGE, round + 1);
            CHECK(pwrite(fd, buf, PAGE, pos) == PAGE);
        }
        ctl->ready = round + 1;
        for (u32 spin = rnd(state, race_jitter); spin; spin--)
            asm volatile("");
        CHECK(fsync(fd) == 0);
        ctl->done = round + 1;
    }
    return 0;
}

int indirect_hole_committer(int)
{
    static unsigned char block[HB];
    int fd = open(HOLE_COMMITS, O_RDWR | O_CREAT, 0644);
    CHECK(fd >= 0);
    for (int k = 0; !ctl->stop; k++) {
        fill_buf(block, 0, HB, k);
        CHECK(pwrite(fd, block, HB, (k % 16) * HB) == HB && fsync(fd) == 0);
    }
    close(fd);
    CHECK(sys(NR_UNLINK, (long)HOLE_COMMITS) == 0);
    return 0;
}

// Lays the file out afresh: one block past the cut, or in the punched
// range, and holes everywhere else up to the size.
int hole_lay_out(int fd, bool punch_form)
{
    static unsigned char block[HB];
    fill_buf(block, 0, HB, 99);
    int at = punch_form ? hole_block(HOLE_PUNCHED_CHILD, 25) : hole_block(HOLE_CHILD, HOLE_SLOT);
    CHECK(sys(NR_FTRUNCATE, fd, 0) == 0 && pwrite(fd, block, HB, at * HB) == HB);
    CHECK(sys(NR_FTRUNCATE, fd, hole_block(HOLE_PUNCHED_CHILD + 1, 0) * HB) == 0 && fsync(fd) == 0);
    return 0;
}

int hole_check(int fd, int dfd, bool punch_form, int round)
{
    static unsigned char back[PAGE] __attribute__((aligned(4096)));
    int n;
    const hole_page* pages = hole_pages(punch_form, &n);
    CHECK(fsync(fd) == 0);
    bool child_used[HP] = {};
    int blocks = 1;  // the double-indirect block
    for (int k = 0; k < n; k++) {
        int pos = hole_block(pages[k].child, pages[k].slot) * HB;
        CHECK(pread(dfd, back, PAGE, pos) == PAGE);
        for (int b = 0; b < PAGE; b++) {
            if (back[b] != data_byte(pos + b, round + 1)) {
                printf("    round %d of the %s: byte %d reads %02x from the disk\n", round,
                       punch_form ? "punch" : "cut", pos + b, back[b]);
                return 1;
            }
        }
        blocks += PAGE / HB + !child_used[pages[k].child];
        child_used[pages[k].child] = true;
    }
    stat64 st;
    CHECK(stat(HOLED, &st) == 0);
    if (st.st_blocks != (u64)blocks * (HB / 512)) {
        printf("    round %d of the %s: the file holds %d sectors, not %d\n", round, punch_form ? "punch" : "cut",
               (int)st.st_blocks, blocks * (HB / 512));
        return 1;
    }
    return 0;
}

int indirect_hole_cutter(int punch_form)
{
    int fd = open(HOLED, O_RDWR);
    int dfd = open(HOLED, O_RDONLY | O_DIRECT);
    CHECK(fd >= 0 && dfd >= 0);
    u32 state = (u32)race_seed * 0x85ebca6bu | 1;
    for (int round = 0; round < race_rounds; round++) {
        CHECK(hole_lay_out(fd, punch_form) == 0);
        ctl->go = round + 1;
        while (ctl->ready != round + 1) {
        }
        for (u32 spin = rnd(state, race_jitter); spin; spin--)
            asm volatile("");
        if (punch_form) {
            int from = hole_block(HOLE_PUNCHED_CHILD, 0) * HB;
            CHECK(punch(fd, from, HOLE_SLOT * HB) == 0);
        } else {
            CHECK(sys(NR_FTRUNCATE, fd, hole_block(HOLE_CHILD, HOLE_SLOT) * HB) == 0);
        }
        while (ctl->done != round + 1) {
        }
        if (hole_check(fd, dfd, punch_form, round))
            return 1;
    }
    return 0;
}

int run_hole_row(bool punch_form)
{
    int fd = new_user_file(HOLED);
    CHECK(fd >= 0);
    close(fd);
    ctl->go = 0;
    ctl->ready = 0;
    ctl->done = 0;
    pid_t pids[3] = {spawn(0, indirect_hole_cutter, punch_form), spawn(1, indirect_hole_writer, punch_form),
                     spawn(1, indirect_hole_committer, 0)};
    int status = 0;
    CHECK(waitpid(pids[0], &status, 0) == pids[0]);
    pids[0] = 0;
    ctl->stop = 1;
    bool bad = false;
    if (status)
        printf("    the %s worker ended with status 0x%x\n", punch_form ? "punching" : "cutting", status);
    if (reap(pids + 1, 2, 20000, &bad) != 0 || bad || status)
        return 1;
    CHECK(sys(NR_UNLINK, (long)HOLED) == 0);
    return 0;
}

int test_indirect_hole_cut() { return run_hole_row(false); }
int test_indirect_hole_punch() { return run_hole_row(true); }

// ---------------------------------------------------------------------------
// xattr-block-writeback: one CPU writes scattered blocks of a file and
// fsyncs it, the other sets an attribute too large for the inode and
// removes it again, so that each round allocates and frees an attribute
// block while the file's delayed blocks are being mapped.  After an fsync no
// block may stay delayed, and once the file is gone the volume must have
// as many free blocks as before it.

struct xattr_row {
    const char* dir;
    const char* path;
    const char* delayed;  // the volume's count of delayed blocks
};
const xattr_row xattr_rows[] = {
    {"/mnt/a", "/mnt/a/u/xattr", "/sys/fs/ext4/sda/delayed_allocation_blocks"},
    {"/mnt/d", "/mnt/d/u/xattr", "/sys/fs/ext4/sdb3/delayed_allocation_blocks"},
};
const xattr_row* xattr_at;
constexpr long NR_SETXATTR = 4224, NR_REMOVEXATTR = 4233;
constexpr int XATTR_SPAN = 128 * 1024, XATTR_VALUE = 700;

int xattr_writer(int)
{
    static unsigned char block[1024];
    int fd = open(xattr_at->path, O_RDWR);
    CHECK(fd >= 0);
    u32 state = (u32)race_seed * 0x9e3779b9u | 1;
    for (int round = 1; !ctl->stop; round++) {
        for (int k = 0; k < 8; k++) {
            int pos = (int)rnd(state, XATTR_SPAN / 1024) * 1024;
            fill_buf(block, pos, 1024, round);
            CHECK(pwrite(fd, block, 1024, pos) == 1024);
        }
        CHECK(fsync(fd) == 0);
        if (round % 16 == 0)
            CHECK(sys(NR_FTRUNCATE, fd, 0) == 0 && sys(NR_FTRUNCATE, fd, XATTR_SPAN) == 0);
    }
    close(fd);
    return 0;
}

int xattr_setter(int)
{
    static char value[XATTR_VALUE];
    for (int round = 0; !ctl->stop; round++) {
        memset(value, 'a' + round % 26, sizeof value);
        CHECK(sys(NR_SETXATTR, (long)xattr_at->path, (long)"user.big", (long)value, sizeof value, 0) == 0);
        CHECK(sys(NR_REMOVEXATTR, (long)xattr_at->path, (long)"user.big") == 0);
    }
    return 0;
}

int test_xattr_block_writeback()
{
    for (const xattr_row& row : xattr_rows) {
        xattr_at = &row;
        ctl->stop = 0;
        CHECK(returns_within(do_sync, 0, 60000, "sync") == 0);
        long before = statfs_free(row.dir);
        int fd = new_user_file(row.path);
        CHECK(fd >= 0 && before > 0 && sys(NR_FTRUNCATE, fd, XATTR_SPAN) == 0);
        close(fd);
        pid_t pids[2] = {spawn(0, xattr_writer, 0), spawn(1, xattr_setter, 0)};
        CHECK(end_row(pids, 2, race_xattr_ms < 0 ? race_ms : race_xattr_ms, row.path, XATTR_SPAN) == 0);
        if (!file_is(row.delayed, "0\n")) {
            static char count[32];
            slurp(row.delayed, count, sizeof count);
            printf("    %s: %s blocks still delayed after fsync\n", row.path, count);
            return 1;
        }
        CHECK(sys(NR_UNLINK, (long)row.path) == 0);
        CHECK(returns_within(do_sync, 0, 60000, "sync") == 0);
        long after = statfs_free(row.dir);
        if (after != before) {
            printf("    %s: %ld free blocks before the file, %ld after it is deleted\n", row.path, before, after);
            return 1;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// "trunc_cut": on sdb3, a file of scattered blocks (one in each of 400
// indirect blocks of its double- and triple-indirect trees) is laid out,
// fsync'd and
// cut, over and over, while the other CPU fsyncs another file, until the
// power fails; each cut spans several transactions.  "trunc_replay": the
// next boot mounts the volumes (the journal replayed, the cut finished
// from the orphan list) and reads the blocks kept below every cut back.

constexpr const char* SCATTERED = "/mnt/d/u/scattered";
constexpr int CUT_SPREAD = 400, CUT_KEPT = 8;

int trunc_cut_committer(int)
{
    static unsigned char block[HB];
    int fd = open(HOLE_COMMITS, O_RDWR | O_CREAT, 0644);
    CHECK(fd >= 0);
    for (int k = 0;; k++) {
        fill_buf(block, 0, HB, k);
        CHECK(pwrite(fd, block, HB, (k % 16) * HB) == HB && fsync(fd) == 0);
    }
}

int trunc_cut()
{
    static unsigned char block[HB];
    spawn(1, trunc_cut_committer, 0);
    for (int round = 0;; round++) {
        int fd = open(SCATTERED, O_RDWR | O_CREAT, 0644);
        CHECK(fd >= 0 && sys(NR_FTRUNCATE, fd, 0) == 0);
        for (int k = 0; k < CUT_KEPT; k++) {
            fill_buf(block, 0, HB, 7);
            CHECK(pwrite(fd, block, HB, (12 + k) * HB) == HB);
        }
        for (int j = 0; j < CUT_SPREAD; j++) {
            fill_buf(block, 0, HB, round + 1);
            CHECK(pwrite(fd, block, HB, hole_block(j, 5) * HB) == HB);
        }
        CHECK(fsync(fd) == 0);
        printf("ext4-race: laid out %d\n", round);
        // Every other round the cut's subtree is the whole double-indirect
        // tree, else one indirect block in its middle.
        int at = round % 2 ? hole_block(0, 5) : hole_block(CUT_SPREAD / 2, 5);
        CHECK(sys(NR_FTRUNCATE, fd, at * HB) == 0);
        printf("ext4-race: cut %d\n", round);
        CHECK(fsync(fd) == 0 && close(fd) == 0);
    }
}

int trunc_replay()
{
    static unsigned char block[HB];
    int fd = open(SCATTERED, O_RDONLY);
    CHECK(fd >= 0);
    stat64 st;
    CHECK(stat(SCATTERED, &st) == 0);
    printf("ext4-race: after the cut %lld bytes, %lld sectors\n", (long long)st.st_size, (long long)st.st_blocks);
    if (st.st_size >= (12 + CUT_KEPT) * HB) {
        for (int k = 0; k < CUT_KEPT; k++) {
            CHECK(pread(fd, block, HB, (12 + k) * HB) == HB);
            for (int b = 0; b < HB; b++)
                CHECK(block[b] == data_byte(b, 7));
        }
    }
    CHECK(close(fd) == 0);
    for (int k = 0; k < (int)(sizeof volumes / sizeof volumes[0]); k++)
        CHECK(umount(volumes[k].dir) == 0);
    printf("ext4-race: replay ok\n");
    return 0;
}

// ---------------------------------------------------------------------------

// Every volume unmounts: nothing of the rows is left holding it.
int test_umount()
{
    for (int k = 0; k < (int)(sizeof volumes / sizeof volumes[0]); k++)
        CHECK(returns_within(do_umount, k, 60000, volumes[k].dir) == 0);
    return 0;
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

int set_up()
{
    static char cmdline[512];
    CHECK(slurp("/proc/cmdline", cmdline, sizeof cmdline) > 0);
    race_ms = number_after(cmdline, "race_ms=", race_ms);
    race_rounds = number_after(cmdline, "race_rounds=", race_rounds);
    race_xattr_ms = number_after(cmdline, "race_xattr_ms=", race_xattr_ms);
    race_jitter = number_after(cmdline, "race_jitter=", race_jitter);
    race_only = number_after(cmdline, "race_only=", 0);
    race_seed = number_after(cmdline, "race_seed=", race_seed);
    trunc_mode = number_after(cmdline, "trunc_cut=", 0);
    CHECK(map_control());
    for (const volume& v : volumes) {
        char dir[32];
        CHECK(mkdir(v.dir) == 0 && mount(v.dev, v.dir, "ext4") == 0);
        snprintf(dir, sizeof dir, "%s/u", v.dir);
        // The boot after a power cut finds the volumes' directories made.
        CHECK((mkdir(dir) == 0 || trunc_mode == 2) && sys(NR_CHMOD, (long)dir, 0777) == 0);
    }
    return 0;
}

const test_case cases[] = {
    {"pinned-page-direct-write", test_pinned_page_direct_write},
    {"punch-refill-stores", test_punch_refill_stores},
    {"full-volume-punch-stores", test_full_volume_punch_stores},
    {"pair-punch-stores", test_pair_punch_stores},
    {"pair-direct-punch", test_pair_direct_punch},
    {"truncate-reads", test_truncate_reads},
    {"own-mapping-io", test_own_mapping_io},
    {"overwrite-mapped-source", test_overwrite_mapped_source},
    {"overwrite-beside-unwritten", test_overwrite_beside_unwritten},
    {"indirect-hole-cut", test_indirect_hole_cut},
    {"indirect-hole-punch", test_indirect_hole_punch},
    {"xattr-block-writeback", test_xattr_block_writeback},
    {"umount", test_umount},
};

}  // namespace

int main(int, char**, char**)
{
    if (mount("devtmpfs", "/dev", "devtmpfs") || mkdir("/mnt") || mkdir("/proc") || mount("proc", "/proc", "proc") ||
        mkdir("/sys") || mount("sysfs", "/sys", "sysfs") || set_up()) {
        printf("ext4-race tests: set-up failed\n");
        return 100;
    }
    if (trunc_mode)
        return trunc_mode == 1 ? trunc_cut() : trunc_replay();
    // A case that leaves a task stuck ends the run: the next would hang.
    int passed = 0, failed = 0;
    printf("ext4-race tests: start\n");
    for (const test_case& c : cases) {
        int row = &c - cases + 1;
        if (race_only && row != race_only && row != (int)(sizeof cases / sizeof cases[0]))
            continue;
        ctl->stop = 0;
        int err = c.fn();
        printf("ext4-race: %s %s\n", c.name, err ? "FAILED" : "ok");
        if (err) {
            failed++;
            break;
        }
        passed++;
    }
    printf("ext4-race tests: %d passed, %d failed\n", passed, failed);
    return failed;
}
