// Writes cut short by a fault in their source on ext4 mounted with
// data=journal (jdatacheck.py), on fresh volumes made by mke2fs: sda
// (1 KiB blocks), sdb1 (4 KiB blocks) and sdb2 (1 KiB blocks, files mapped
// by indirect blocks).  Each row writes a file, mounts
// the volume again so that none of its pages is cached, then makes a writev
// whose second buffer lies in a page mapped with no access: the call must
// return the first buffer's length, and the file must hold exactly what
// the calls left in it, read through the cache, after an fsync and after
// the volume is mounted again.  Rows: the copy stops inside a page of
// the file's data, inside its first block, at the end of file inside a
// block, past an end of file on a block boundary, and inside a hole.
// Then the rows run again on files of their own, each ending in its fsync,
// and the program announces "ext4-jdata: cut now": the host's script cuts
// the disks' power at their next write.  Booted again on those disks, the
// program finds the files the cut left, and each must hold what was
// fsync'd once the kernel has replayed the journal.  The host then runs
// e2fsck -fn on every volume (no block past a file's size).
#include "../rt/fsutil.h"

namespace {

using namespace fsutil;

constexpr long NR_PREAD64 = 4200, NR_PWRITE64 = 4201, NR_FSYNC = 4118, NR_FTRUNCATE = 4093, NR_LSEEK = 4019,
               NR_WRITEV = 4146, NR_FSTAT64 = 4215;
constexpr int PAGE = 4096, SPAN = 64 * 1024;

struct volume {
    const char* dev;
    const char* dir;
    int bsize;
};
const volume volumes[] = {{"/dev/sda", "/mnt/a", 1024}, {"/dev/sdb1", "/mnt/b", 4096}, {"/dev/sdb2", "/mnt/c", 1024}};

// odd bytes: a zero read back is never data
unsigned char data_byte(int pos, int fill) { return (unsigned char)(pattern_byte(pos, fill) | 1); }

struct row {
    const char* name;
    int size;       // the file's size before the writev ...
    int data_end;   // ... of which [0, data_end) is written, the rest a hole
    int off;        // the writev's offset,
    int first;      // the length of its first buffer
    int rest;       // and of its second, which faults
};

const row rows[] = {
    {"inside-page", 16384, 16384, 4096, 1500, 2596},
    {"inside-first-block", 16384, 16384, 8192, 100, 8000},
    {"end-of-file-mid-block", 6000, 6000, 5000, 3000, 3000},
    {"past-end-on-block", 8192, 8192, 8192, 1500, 4000},
    {"inside-hole", 32768, 4096, 12288, 1500, 2596},
};

unsigned char model[SPAN];
int model_size;

int remount(const volume& v)
{
    CHECK(umount(v.dir) == 0);
    CHECK(mount(v.dev, v.dir, "ext4", 0, "data=journal") == 0);
    return 0;
}

int file_matches(const char* path, const char* when)
{
    static unsigned char back[SPAN + 1];
    int fd = open(path, O_RDONLY);
    CHECK(fd >= 0);
    stat64 st;
    CHECK(sys(NR_FSTAT64, fd, (long)&st) == 0);
    int got = sys(NR_PREAD64, fd, (long)back, sizeof back, 0, 0, 0);
    close(fd);
    if (st.st_size != model_size || got != model_size) {
        printf("    %s %s: size %lld, read %d, not %d\n", path, when, st.st_size, got, model_size);
        return 1;
    }
    for (int k = 0; k < model_size; k++) {
        if (back[k] != model[k]) {
            printf("    %s %s: byte %d reads %02x, not %02x\n", path, when, k, back[k], model[k]);
            return 1;
        }
    }
    return 0;
}

void row_path(char* path, int size, const volume& v, const row& r, bool cut)
{
    snprintf(path, size, "%s/%s%s", v.dir, cut ? "cut-" : "", r.name);
}

// The file as the row's writev must leave it.
void model_row(const row& r)
{
    for (int k = 0; k < SPAN; k++)
        model[k] = k < r.data_end ? data_byte(k, 1) : 0;
    for (int k = 0; k < r.first; k++)
        model[r.off + k] = data_byte(r.off + k, 2);
    model_size = r.off + r.first > r.size ? r.off + r.first : r.size;
}

// Writes the row's file, mounts the volume again and makes the short
// writev; the file is fsync'd and checked through the cache.
int write_row(const volume& v, const row& r, const char* path, unsigned char* area)
{
    static unsigned char before[SPAN];
    for (int k = 0; k < r.data_end; k++)
        before[k] = data_byte(k, 1);
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    CHECK(fd >= 0);
    CHECK(sys(NR_PWRITE64, fd, (long)before, r.data_end, 0, 0, 0) == r.data_end);
    CHECK(sys(NR_FTRUNCATE, fd, r.size) == 0 && sys(NR_FSYNC, fd) == 0 && close(fd) == 0);
    CHECK(remount(v) == 0);

    // The first buffer ends where the page with no access begins.
    model_row(r);
    unsigned char* src = area + PAGE - r.first;
    for (int k = 0; k < r.first; k++)
        src[k] = data_byte(r.off + k, 2);
    long iov[4] = {(long)src, r.first, (long)(area + PAGE), r.rest};
    fd = open(path, O_RDWR);
    CHECK(fd >= 0 && sys(NR_LSEEK, fd, r.off, 0) == r.off);
    long got = sys(NR_WRITEV, fd, (long)iov, 2);
    int cached = file_matches(path, "in the cache");
    int synced = sys(NR_FSYNC, fd);
    // Closed before any check fails: the next row mounts the volume again.
    CHECK(close(fd) == 0);
    if (got != r.first)
        printf("    %s: writev of %d+%d at %d gave %ld\n", path, r.first, r.rest, r.off, got);
    CHECK(got == r.first && cached == 0 && synced == 0);
    CHECK(file_matches(path, "after the fsync") == 0);
    return 0;
}

unsigned char* fault_area()
{
    unsigned char* area =
        (unsigned char*)mmap(nullptr, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mmap_failed(area) || mprotect(area + PAGE, PAGE, PROT_NONE))
        return nullptr;
    return area;
}

int test_rows(const volume& v)
{
    unsigned char* area = fault_area();
    CHECK(area && mount(v.dev, v.dir, "ext4", 0, "data=journal") == 0);
    int failed = 0;
    for (const row& r : rows) {
        char path[48];
        row_path(path, sizeof path, v, r, false);
        int err = write_row(v, r, path, area);
        if (!err && remount(v) == 0)
            err = file_matches(path, "mounted again");
        printf("ext4-jdata: %s %s %s\n", v.dev, r.name, err ? "FAILED" : "ok");
        failed += err != 0;
    }
    CHECK(umount(v.dir) == 0);
    return failed;
}

int test_1k() { return test_rows(volumes[0]); }
int test_4k() { return test_rows(volumes[1]); }
int test_1k_indirect() { return test_rows(volumes[2]); }

const test_case cases[] = {
    {"short-copies-1k", test_1k},
    {"short-copies-4k", test_4k},
    {"short-copies-1k-indirect", test_1k_indirect},
};

// The rows again on both volumes, left mounted; then writes go on until
// the power fails.
int cut_after_rows()
{
    unsigned char* area = fault_area();
    CHECK(area);
    for (const volume& v : volumes) {
        CHECK(mount(v.dev, v.dir, "ext4", 0, "data=journal") == 0);
        for (const row& r : rows) {
            char path[48];
            row_path(path, sizeof path, v, r, true);
            CHECK(write_row(v, r, path, area) == 0);
        }
    }
    // The next boot knows the cut by this file.
    int fd = open("/mnt/a/after-cut", O_RDWR | O_CREAT | O_TRUNC, 0644);
    CHECK(fd >= 0 && sys(NR_FSYNC, fd) == 0);
    printf("ext4-jdata: cut now\n");
    for (int k = 0;; k++) {
        area[k % PAGE] = (unsigned char)k;
        sys(NR_PWRITE64, fd, (long)area, PAGE, 0, (k % 16) * PAGE, 0);
        sys(NR_FSYNC, fd);
    }
}

// After the cut: each file holds what its fsync left.
int test_recovered(const volume& v)
{
    CHECK(mount(v.dev, v.dir, "ext4", 0, "data=journal") == 0);
    int failed = 0;
    for (const row& r : rows) {
        char path[48];
        row_path(path, sizeof path, v, r, true);
        model_row(r);
        failed += file_matches(path, "after the cut") != 0;
    }
    CHECK(umount(v.dir) == 0);
    return failed;
}

int test_recovered_1k() { return test_recovered(volumes[0]); }
int test_recovered_4k() { return test_recovered(volumes[1]); }
int test_recovered_1k_indirect() { return test_recovered(volumes[2]); }

const test_case recovery_cases[] = {
    {"recovered-1k", test_recovered_1k},
    {"recovered-4k", test_recovered_4k},
    {"recovered-1k-indirect", test_recovered_1k_indirect},
};

bool after_cut()
{
    stat64 st;
    bool found = mount(volumes[0].dev, volumes[0].dir, "ext4", 0, "data=journal") == 0 && stat("/mnt/a/after-cut", &st) == 0;
    umount(volumes[0].dir);
    return found;
}

}  // namespace

int main(int, char**, char**)
{
    bool ready = mount("devtmpfs", "/dev", "devtmpfs") == 0 && mkdir("/mnt") == 0;
    for (const volume& v : volumes)
        ready = ready && mkdir(v.dir) == 0;
    if (!ready) {
        printf("ext4-jdata tests: set-up failed\n");
        return 100;
    }
    if (after_cut())
        return run_cases("ext4-jdata recovery", recovery_cases);
    int failed = run_cases("ext4-jdata", cases);
    return failed ? failed : cut_after_rows();
}
