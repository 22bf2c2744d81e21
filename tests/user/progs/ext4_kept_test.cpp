// Pages the delayed write-out keeps back for room must not hold up the
// writers of the rest of the system (keptcheck.py makes sda1, 8 MiB of 1 KiB
// blocks, and sda2, 24 MiB of 4 KiB blocks, on one disk).  On sda1, filled
// by root, 200 files of 1000 bytes each get bytes past their end through
// /proc/self/mem (a pin for writing, which reserves nothing) and then grow
// over them: the write-out keeps those pages, dirty, until room comes.  With
// the dirty limit at 512 KiB, 8 MiB written to sda2 and fsync'd must end
// within a minute of the board's time; then, with sda1's filler deleted,
// every kept page must reach the disk and none may stay counted as kept.
#include "ext4_workers.h"

namespace {

using namespace workers;

constexpr int O_DIRECT = 0x8000;
constexpr int PAGE = 4096, OLD_SIZE = 1000, STORED_FROM = 1024, FILES = 200;
constexpr int WRITE_TOTAL = 8 << 20, WRITE_CHUNK = 64 << 10;
constexpr long WRITER_MS = 60000;

unsigned char file_byte(int k, int file) { return (unsigned char)(pattern_byte(k, file) | 1); }

void file_path(char* out, int file) { snprintf(out, 40, "/mnt/full/k%d", file); }

// A number from /proc/vmstat.
int set_sysctl(const char* path, const char* value)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return fd;
    int n = write(fd, value, strlen(value));
    close(fd);
    return n == (int)strlen(value) ? 0 : -1;
}

// The files' first 1000 bytes on the disk, each file's block 0.
int make_files()
{
    static unsigned char buf[OLD_SIZE];
    for (int f = 0; f < FILES; f++) {
        char path[40];
        file_path(path, f);
        for (int k = 0; k < OLD_SIZE; k++)
            buf[k] = file_byte(k, f);
        int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
        CHECK(fd >= 0 && pwrite(fd, buf, OLD_SIZE, 0) == OLD_SIZE);
        close(fd);
    }
    CHECK(sys(NR_SYNC) == 0);
    return 0;
}

// Bytes past each file's end through a pin, then the file grown over them.
int store_past_the_ends()
{
    static unsigned char from[PAGE - STORED_FROM];
    int mem = open("/proc/self/mem", O_RDWR);
    CHECK(mem >= 0);
    for (int f = 0; f < FILES; f++) {
        char path[40];
        file_path(path, f);
        int fd = open(path, O_RDWR);
        auto* map = (unsigned char*)mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        CHECK(fd >= 0 && !mmap_failed(map));
        for (int k = 0; k < (int)sizeof from; k++)
            from[k] = file_byte(STORED_FROM + k, f + FILES);
        CHECK(sys(NR_PWRITE64, mem, (long)from, sizeof from, 0, (long)(map + STORED_FROM), 0) == (long)sizeof from);
        CHECK(munmap(map, PAGE) == 0 && sys(NR_FTRUNCATE, fd, PAGE) == 0);
        close(fd);
    }
    close(mem);
    return 0;
}

int healthy_writer(int)
{
    static unsigned char chunk[WRITE_CHUNK];
    int fd = open("/mnt/ok/w", O_RDWR | O_CREAT | O_TRUNC, 0644);
    CHECK(fd >= 0);
    for (long pos = 0; pos < WRITE_TOTAL; pos += WRITE_CHUNK) {
        for (int k = 0; k < WRITE_CHUNK; k++)
            chunk[k] = file_byte((int)(pos + k), 7);
        CHECK(pwrite(fd, chunk, WRITE_CHUNK, pos) == WRITE_CHUNK);
    }
    CHECK(fsync(fd) == 0);
    close(fd);
    return 0;
}

// Each file, read from the disk once synced: its old bytes, zeroes up to
// the stored ones, and those.
int files_reach_the_disk()
{
    static unsigned char got[PAGE] __attribute__((aligned(4096)));
    CHECK(sys(NR_SYNC) == 0);
    for (int f = 0; f < FILES; f++) {
        char path[40];
        file_path(path, f);
        int fd = open(path, O_RDONLY | O_DIRECT);
        CHECK(fd >= 0 && pread(fd, got, PAGE, 0) == PAGE);
        close(fd);
        for (int k = 0; k < PAGE; k++) {
            unsigned char want = k < OLD_SIZE ? file_byte(k, f) : k < STORED_FROM ? 0 : file_byte(k, f + FILES);
            if (got[k] != want) {
                printf("    %s: byte %d reads %02x on the disk, not %02x\n", path, k, got[k], want);
                return 1;
            }
        }
    }
    return 0;
}

int run()
{
    CHECK(mkdir("/mnt/full") == 0 && mount("/dev/sda1", "/mnt/full", "ext4") == 0);
    CHECK(mkdir("/mnt/ok") == 0 && mount("/dev/sda2", "/mnt/ok", "ext4") == 0);
    CHECK(make_files() == 0 && fill_to_last_block("/mnt/full/filler") == 0 && store_past_the_ends() == 0);
    CHECK(set_sysctl("/proc/sys/vm/dirty_bytes", "524288") == 0);
    CHECK(set_sysctl("/proc/sys/vm/dirty_background_bytes", "262144") == 0);
    // The write-out meets the pages and keeps them (sync does not fail).
    CHECK(sys(NR_SYNC) == 0);
    sleep_ms(2000);
    printf("ext4-kept: %ld pages dirty, %ld of them kept\n", vmstat("nr_dirty"), vmstat("nr_dirty_kept"));

    pid_t writer = fork();
    if (writer == 0)
        exit_(healthy_writer(0));
    CHECK(writer > 0);
    long start = now_ms();
    int status = -1;
    bool done = false;
    while (!done && now_ms() - start < WRITER_MS) {
        done = waitpid(writer, &status, WNOHANG) == writer;
        if (!done)
            sleep_ms(50);
    }
    int failed = 0;
    if (done) {
        printf("ext4-kept: 8 MiB written and fsync'd on sda2 in %ld ms\n", now_ms() - start);
        CHECK(status == 0);
    } else {
        char pid[16];
        snprintf(pid, sizeof pid, "%d", writer);
        printf("    the writer of sda2 has not ended in %ld ms:\n", WRITER_MS);
        show_task(pid);
        failed = 1;
    }
    // Room again: the kept pages are written and the writer ends.
    CHECK(sys(NR_UNLINK, (long)"/mnt/full/filler") == 0);
    if (!done)
        CHECK(waitpid(writer, &status, 0) == writer && status == 0);
    CHECK(files_reach_the_disk() == 0);
    CHECK(sys(NR_SYNC) == 0);
    sleep_ms(2000);
    long kept = vmstat("nr_dirty_kept");
    if (kept != 0) {
        printf("    %ld pages still counted as kept\n", kept);
        failed = 1;
    }
    CHECK(umount("/mnt/full") == 0 && umount("/mnt/ok") == 0);
    return failed;
}

}  // namespace

int main(int, char**, char**)
{
    if (mount("devtmpfs", "/dev", "devtmpfs") || mkdir("/mnt") || mkdir("/proc") || mount("proc", "/proc", "proc")) {
        printf("ext4-kept: set-up failed\n");
        return 100;
    }
    int failed = run();
    printf("ext4-kept: %s\n", failed ? "FAILED" : "ok");
    return failed;
}
