// What an fsync costs on a large HFS+ volume (a benchmark, run as /init by
// tests/user/hfsplus/benchcheck.py): /dev/sda holds a volume made on the
// host with many small files.  One file is written and fsync'd at a time,
// and each fsync is measured by what the disk was sent (/proc/diskstats)
// and by the emulated time it took: the first after the mount, new files
// after it, and existing files rewritten in place.
#include "../rt/fsutil.h"

namespace {

using namespace fsutil;

constexpr long NR_FSYNC = 4118, NR_CLOCK_GETTIME = 4263;
constexpr int CLOCK_MONOTONIC = 1;

long long now_ns()
{
    long ts[2] = {0, 0};
    sys(NR_CLOCK_GETTIME, CLOCK_MONOTONIC, (long)ts);
    return ts[0] * 1000000000LL + ts[1];
}

// The write commands and sectors written of sda so far.
bool disk_writes(long long* writes, long long* sectors)
{
    static char buf[4096];
    int n = slurp("/proc/diskstats", buf, sizeof buf - 1);
    if (n <= 0)
        return false;
    buf[n] = 0;
    for (char* line = buf; *line;) {
        char* end = line;
        while (*end && *end != '\n')
            end++;
        long long f[11] = {};
        int k = 0;
        char name[16] = {};
        for (char* p = line; p < end && k < 14;) {
            while (p < end && *p == ' ')
                p++;
            char* w = p;
            while (p < end && *p != ' ')
                p++;
            if (k == 2) {
                int len = (int)(p - w) < 15 ? (int)(p - w) : 15;
                memcpy(name, w, len);
            } else if (k > 2 && k - 3 < 11) {
                long long v = 0;
                for (char* q = w; q < p; q++)
                    v = v * 10 + (*q - '0');
                f[k - 3] = v;
            }
            k++;
        }
        if (!strcmp(name, "sda")) {
            *writes = f[4];
            *sectors = f[6];
            return true;
        }
        line = *end ? end + 1 : end;
    }
    return false;
}

// Writes 4096 bytes to path (created, or rewritten in place) and fsyncs it.
int write_and_fsync(const char* path, const char* label, int seed)
{
    int fd = open(path, O_WRONLY | O_CREAT, 0644);
    CHECK(fd >= 0);
    static unsigned char buf[4096];
    for (int k = 0; k < 4096; k++)
        buf[k] = pattern_byte(k, seed);
    CHECK(write(fd, buf, sizeof buf) == (long)sizeof buf);
    long long w0, s0, w1, s1;
    CHECK(disk_writes(&w0, &s0));
    long long t0 = now_ns();
    CHECK(sys(NR_FSYNC, fd) == 0);
    long long t1 = now_ns();
    CHECK(disk_writes(&w1, &s1));
    close(fd);
    printf("hfsplus-bench: fsync of %s: %lld bytes in %lld writes, %lld us\n", label, (s1 - s0) * 512, w1 - w0,
           (t1 - t0) / 1000);
    return 0;
}

int bench()
{
    CHECK(wait_for("/dev/sda") == 0);
    CHECK(mount("/dev/sda", "/mnt", "hfsplus") == 0);
    char path[64];
    CHECK(write_and_fsync("/mnt/first", "the first file after the mount", 1) == 0);
    for (int k = 0; k < 5; k++) {
        snprintf(path, sizeof path, "/mnt/new-%d", k);
        CHECK(write_and_fsync(path, "a new file", k + 2) == 0);
    }
    for (int k = 0; k < 5; k++) {
        snprintf(path, sizeof path, "/mnt/d%03d/f%05d", k, k * 1000 + 3);
        CHECK(write_and_fsync(path, "an existing file rewritten", k + 10) == 0);
    }
    CHECK(umount("/mnt") == 0);
    return 0;
}

const test_case cases[] = {{"bench", bench}};

}  // namespace

int main(int, char**, char**)
{
    if (mount("devtmpfs", "/dev", "devtmpfs") || mkdir("/mnt") || mount("proc", "/proc", "proc")) {
        printf("hfsplus-bench: set-up failed\n");
        return 100;
    }
    return run_cases("hfsplus-bench", cases);
}
