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
#include "ext4_workers.h"

namespace {

using namespace workers;

constexpr long NR_FSTAT64 = 4215, NR_CHOWN = 4202;
constexpr int PAGE = 4096;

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

const test_case cases[] = {
    {"keeps-page", test_keeps_page},
};

}  // namespace

int main(int, char**, char**)
{
    bool ready = mount("devtmpfs", "/dev", "devtmpfs") == 0 && mkdir("/mnt") == 0;
    for (const disk_volume& v : volumes)
        ready = ready && mkdir(v.dir) == 0;
    if (!ready) {
        printf("ext4-failed-write tests: set-up failed\n");
        return 100;
    }
    return run_cases("ext4-failed-write", cases);
}
