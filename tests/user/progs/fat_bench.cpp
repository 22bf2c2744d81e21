// What removals and truncations cost on a FAT volume right after its mount
// (a benchmark, run as /init by tests/user/fat/benchcheck.py): /dev/sda
// holds a volume made on the host with a file BENCH.CFG naming the number
// of directories of the large trees.  A first mount makes a tree of 10
// directories, two trees of that many (long names, two small files in each
// directory), a file of 1 MiB to cut and one of 1 MiB to unlink, and
// syncs.  Then each measurement gets a mount of its own (nothing of the
// volume cached, nothing of it read yet), timed in emulated time:
//   - rm -rf of the small tree, and the sync after it;
//   - truncate -s 1000 of the 1 MiB file;
//   - the unlink of the other 1 MiB file while a process on the other CPU
//     appends 4 KiB every 5 ms: its longest write;
//   - rm -rf of the first large tree, then of the second (a later one),
//     each with the sync after it;
//   - a walk of a third tree of that many directories, each holding a
//     subdirectory with a file: every file's stat, the first look-ups;
//   - the stat of a file at the end of a chain of 40 nested directories.
#include "../rt/fsutil.h"

namespace {

using namespace fsutil;

constexpr long NR_UNLINK = 4010, NR_LSEEK = 4019, NR_SYNC = 4036, NR_RMDIR = 4040, NR_TRUNCATE = 4092, NR_SCHED_SETAFFINITY = 4239,
               NR_CLOCK_GETTIME = 4263;
constexpr int CLOCK_MONOTONIC = 1, O_DIRECTORY = 0x10000, O_APPEND = 0x0008;

long long now_ns()
{
    long ts[2] = {0, 0};
    sys(NR_CLOCK_GETTIME, CLOCK_MONOTONIC, (long)ts);
    return ts[0] * 1000000000LL + ts[1];
}

long long ms_since(long long t0) { return (now_ns() - t0) / 1000000; }

long long number(const char* p)
{
    long long n = 0;
    for (; *p >= '0' && *p <= '9'; p++)
        n = n * 10 + (*p - '0');
    return n;
}

void pin_to(unsigned cpu)
{
    unsigned long mask = 1UL << cpu;
    sys(NR_SCHED_SETAFFINITY, 0, sizeof mask, (long)&mask);
}

const char* dir_path(const char* tree, int k)
{
    static char path[80];
    snprintf(path, sizeof path, "%s/directory with a long name %04d", tree, k);
    return path;
}

int make_tree(const char* tree, int dirs)
{
    CHECK(mkdir(tree) == 0);
    for (int k = 0; k < dirs; k++) {
        CHECK(mkdir(dir_path(tree, k)) == 0);
        static const char* const files[] = {"a file.txt", "b file.txt"};
        for (const char* f : files) {
            char path[120];
            snprintf(path, sizeof path, "%s/%s", dir_path(tree, k), f);
            CHECK(write_pattern(path, 100, k) == 0);
        }
    }
    return 0;
}

// A tree of directories, each holding "sub/a file.txt".
int make_walk_tree(const char* tree, int dirs)
{
    CHECK(mkdir(tree) == 0);
    for (int k = 0; k < dirs; k++) {
        char path[120];
        CHECK(mkdir(dir_path(tree, k)) == 0);
        snprintf(path, sizeof path, "%s/sub", dir_path(tree, k));
        CHECK(mkdir(path) == 0);
        snprintf(path, sizeof path, "%s/sub/a file.txt", dir_path(tree, k));
        CHECK(write_pattern(path, 100, k) == 0);
    }
    return 0;
}

// A chain of nested directories, a file in the last.
constexpr int CHAIN_DEPTH = 40;

const char* chain_path(const char* top, int depth)
{
    static char path[400];
    int len = snprintf(path, sizeof path, "%s", top);
    for (int k = 0; k < depth; k++)
        len += snprintf(path + len, sizeof path - len, "/level %02d", k);
    return path;
}

int make_chain(const char* top)
{
    CHECK(mkdir(top) == 0);
    for (int k = 1; k <= CHAIN_DEPTH; k++)
        CHECK(mkdir(chain_path(top, k)) == 0);
    char path[420];
    snprintf(path, sizeof path, "%s/a file.txt", chain_path(top, CHAIN_DEPTH));
    return write_pattern(path, 100, 1);
}

// The file at the chain's end stat'ed, timed.
int timed_chain(const char* top)
{
    char path[420];
    snprintf(path, sizeof path, "%s/a file.txt", chain_path(top, CHAIN_DEPTH));
    long long t0 = now_ns();
    stat64 st;
    int err = stat(path, &st);
    printf("fat-bench: a look-up down %d nested directories (the first after the mount): %d, %lld ms\n", CHAIN_DEPTH,
           err, ms_since(t0));
    return err;
}

// Every file of the walk tree stat'ed, timed.
int timed_walk(const char* tree, int dirs)
{
    long long t0 = now_ns();
    int err = 0;
    for (int k = 0; k < dirs && !err; k++) {
        char path[120];
        snprintf(path, sizeof path, "%s/sub/a file.txt", dir_path(tree, k));
        stat64 st;
        err = stat(path, &st);
    }
    printf("fat-bench: a walk of %d directories and their subdirectories (the first look-ups after the mount): %d, "
           "%lld ms\n",
           dirs, err, ms_since(t0));
    return err;
}

// rm -rf: the names of a directory read, each removed (directories
// emptied first), then the directory.
int rm_rf(const char* path, int depth)
{
    constexpr int most = 2048;
    static char names[2][most][48];
    int fd = open(path, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return sys(NR_UNLINK, (long)path);
    int n = 0;
    static char buf[2048];
    for (int got; (got = sys(NR_GETDENTS64, fd, (long)buf, sizeof buf)) > 0;)
        for (int off = 0; off < got; off += *(unsigned short*)(buf + off + 16)) {
            const char* name = buf + off + 19;
            if (strcmp(name, ".") && strcmp(name, "..") && n < most)
                snprintf(names[depth][n++], sizeof names[0][0], "%s", name);
        }
    close(fd);
    for (int k = 0; k < n; k++) {
        char sub[160];
        snprintf(sub, sizeof sub, "%s/%s", path, names[depth][k]);
        int err = depth + 1 < 2 ? rm_rf(sub, depth + 1) : (int)sys(NR_UNLINK, (long)sub);
        if (err)
            return err;
    }
    return sys(NR_RMDIR, (long)path);
}

int mount_volume() { return mount("/dev/sda", "/mnt", "vfat"); }

// rm -rf of a tree, timed, and the sync after it.
int timed_rm_rf(const char* tree, int dirs, const char* which)
{
    // A line to start qsim's --trace-from at.
    printf("fat-bench: rm -rf of %s begins\n", tree);
    long long t0 = now_ns();
    int err = rm_rf(tree, 0);
    long long removed = ms_since(t0);
    t0 = now_ns();
    CHECK(sys(NR_SYNC) == 0);
    printf("fat-bench: rm -rf of %d directories (%s): %d, %lld ms; sync after it %lld ms\n", dirs, which, err, removed,
           ms_since(t0));
    return err;
}

// The longest of the writer's appends, for the parent to read: the writer
// is killed, and /dev is memory.
constexpr const char* WRITER_MAX = "/dev/writer-longest";

[[noreturn]] void append_every_5ms()
{
    pin_to(1);
    int fd = open("/mnt/writer.bin", O_WRONLY | O_CREAT | O_APPEND, 0644);
    int out = open(WRITER_MAX, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    static char block[4096];
    long long longest = 0;
    for (int k = 0;; k++) {
        memset(block, k & 0xFF, sizeof block);
        long long t0 = now_ns();
        if (fd < 0 || write(fd, block, sizeof block) != (int)sizeof block)
            exit_(1);
        long long took = now_ns() - t0;
        if (took > longest) {
            longest = took;
            char text[24];
            int len = snprintf(text, sizeof text, "%lld\n", longest / 1000000);
            sys(NR_LSEEK, out, 0, 0);
            write(out, text, len);
        }
        long pause[2] = {0, 5000000};
        sys(nr::nanosleep, (long)pause, 0);
    }
}

int bench()
{
    CHECK(wait_for("/dev/sda") == 0);
    CHECK(mount_volume() == 0);
    char cfg[16] = {};
    CHECK(slurp("/mnt/BENCH.CFG", cfg, sizeof cfg) > 0);
    int dirs = (int)number(cfg);
    CHECK(dirs > 0);
    CHECK(make_tree("/mnt/small", 10) == 0);
    static const char* const trees[] = {"/mnt/tree1", "/mnt/tree2"};
    for (const char* tree : trees)
        CHECK(make_tree(tree, dirs) == 0);
    CHECK(make_walk_tree("/mnt/walk", dirs) == 0);
    CHECK(make_chain("/mnt/chain") == 0);
    CHECK(write_pattern("/mnt/cut.bin", 1 << 20, 1) == 0);
    CHECK(write_pattern("/mnt/unlink.bin", 1 << 20, 2) == 0);
    CHECK(sys(NR_SYNC) == 0 && umount("/mnt") == 0);

    CHECK(mount_volume() == 0);
    CHECK(timed_rm_rf("/mnt/small", 10, "the first removal after the mount") == 0);
    CHECK(umount("/mnt") == 0);

    CHECK(mount_volume() == 0);
    long long t0 = now_ns();
    int err = sys(NR_TRUNCATE, (long)"/mnt/cut.bin", 1000);
    printf("fat-bench: truncate -s 1000 of a 1 MiB file (the first freeing after the mount): %d, %lld ms\n", err,
           ms_since(t0));
    CHECK(err == 0 && umount("/mnt") == 0);

    CHECK(mount_volume() == 0);
    pin_to(0);
    pid_t writer = fork();
    if (writer == 0)
        append_every_5ms();
    CHECK(writer > 0);
    long pause[2] = {0, 100000000};
    sys(nr::nanosleep, (long)pause, 0);
    t0 = now_ns();
    err = sys(NR_UNLINK, (long)"/mnt/unlink.bin");
    long long unlinked = ms_since(t0);
    sys(nr::nanosleep, (long)pause, 0);
    kill(writer, 9);
    int status;
    CHECK(waitpid(writer, &status, 0) == writer);
    char longest[24] = {};
    CHECK(slurp(WRITER_MAX, longest, sizeof longest) > 0);
    printf("fat-bench: a writer appending 4 KiB every 5 ms beside the first unlink after the mount: its longest write "
           "%lld ms (the unlink: %d, %lld ms)\n",
           number(longest), err, unlinked);
    CHECK(err == 0 && umount("/mnt") == 0);

    CHECK(mount_volume() == 0);
    for (const char* tree : trees)
        CHECK(timed_rm_rf(tree, dirs, tree == trees[0] ? "the first removal after the mount" : "a later one") == 0);
    CHECK(umount("/mnt") == 0);

    CHECK(mount_volume() == 0);
    CHECK(timed_walk("/mnt/walk", dirs) == 0);
    CHECK(umount("/mnt") == 0);

    CHECK(mount_volume() == 0);
    CHECK(timed_chain("/mnt/chain") == 0);
    CHECK(umount("/mnt") == 0);
    return 0;
}

const test_case cases[] = {{"bench", bench}};

}  // namespace

int main(int, char**, char**)
{
    if (mount("devtmpfs", "/dev", "devtmpfs") || mkdir("/mnt")) {
        printf("fat-bench: set-up failed\n");
        return 100;
    }
    return run_cases("fat-bench", cases);
}
