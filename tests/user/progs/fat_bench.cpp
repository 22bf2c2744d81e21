// What "rm -rf" of a tree costs on a FAT volume (a benchmark, run as /init
// by tests/user/fat/benchcheck.py): /dev/sda holds a volume made on the
// host with a file BENCH.CFG naming the number of directories.  Two trees
// are made (that many directories with long names each, two small files
// in each directory), synced, the volume mounted again (nothing of it
// cached), and the trees removed one after the other as rm -rf does, each
// timed in emulated time: the first removal after a mount, and a later one.
#include "../rt/fsutil.h"

namespace {

using namespace fsutil;

constexpr long NR_UNLINK = 4010, NR_SYNC = 4036, NR_RMDIR = 4040, NR_CLOCK_GETTIME = 4263;
constexpr int CLOCK_MONOTONIC = 1, O_DIRECTORY = 0x10000;

long long now_ns()
{
    long ts[2] = {0, 0};
    sys(NR_CLOCK_GETTIME, CLOCK_MONOTONIC, (long)ts);
    return ts[0] * 1000000000LL + ts[1];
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

int bench()
{
    CHECK(wait_for("/dev/sda") == 0);
    CHECK(mount("/dev/sda", "/mnt", "vfat") == 0);
    char cfg[16] = {};
    CHECK(slurp("/mnt/BENCH.CFG", cfg, sizeof cfg) > 0);
    int dirs = 0;
    for (const char* p = cfg; *p >= '0' && *p <= '9'; p++)
        dirs = dirs * 10 + (*p - '0');
    static const char* const trees[] = {"/mnt/tree1", "/mnt/tree2"};
    for (const char* tree : trees)
        CHECK(dirs > 0 && make_tree(tree, dirs) == 0);
    CHECK(sys(NR_SYNC) == 0 && umount("/mnt") == 0 && mount("/dev/sda", "/mnt", "vfat") == 0);

    for (const char* tree : trees) {
        printf("fat-bench: removing %s\n", tree);
        long long t0 = now_ns();
        int err = rm_rf(tree, 0);
        long long t1 = now_ns();
        CHECK(sys(NR_SYNC) == 0);
        long long t2 = now_ns();
        printf("fat-bench: rm -rf of %d directories (%s): %d, %lld ms; sync after it %lld ms\n", dirs,
               tree == trees[0] ? "the first removal after the mount" : "a later one", err, (t1 - t0) / 1000000,
               (t2 - t1) / 1000000);
        CHECK(err == 0);
    }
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
