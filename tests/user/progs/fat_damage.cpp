// Damaged FAT volumes made by tests/user/fat/damagecheck.py, walked by the
// kernel.  Run as /init; the word on the command line picks the load, and
// every finding goes out as a "fat-damage:" line for the host to judge:
//   fat-damage-ro  /dev/sda1 mounted read-only: DOTS (150 files, its "."
//                  and ".." without the directory attribute) and ONTOP (a
//                  directory on another file's only cluster) listed and
//                  read; a file with no chain and a non-zero size read; a
//                  directory whose chain loops looked up; every file of
//                  BROKEN (chains cut short or leading past the volume)
//                  read; /dev/sda2, whose root's chain loops, mounted.
//   fat-damage-rw  /dev/sda1 mounted read-write: DOTS and ONTOP listed,
//                  the volume unmounted and mounted again, a file written,
//                  DOTS listed again.
//   fat-damage-entry  /dev/sda1 mounted read-write: 5000 bytes appended
//                  to ROOTF.TXT, whose root block holds a label padded with
//                  zeros, an odd short name or mostly bytes no entry holds;
//                  what the write, close, sync(2), fsync and fdatasync
//                  return.
//   fat-damage-entry-continue  the same with errors=continue.
//   fat-damage-share  /dev/sda1 mounted read-write with errors=continue:
//                  "rm -rf" of SUB1, whose chain (or that of a directory
//                  in it) runs on into a later cluster of "many entries
//                  here", or which holds an entry naming that directory's
//                  chain (a copy of its entry, or one starting at a later
//                  cluster of it), while a process on the other CPU
//                  appends to WRITER.BIN (a file of SUB1 starting in that
//                  directory's chain is cut to 500 bytes first); "many
//                  entries here" listed after.
//   fat-damage-shapes  /dev/sda1 mounted with errors=continue, "rm -rf
//                  SUB1", whose file's or directory's chain runs into
//                  another's first cluster, or which holds a copy of
//                  another's entry (maybe with that directory's ".."
//                  changed to agree); then a new file written, "many
//                  entries here" listed.  -walk: after a walk of the whole
//                  volume; -sub1-walk: after a walk of SUB1 alone; -ro:
//                  with errors=remount-ro; -rewrite: a file of SUB1
//                  rewritten in the removal's place.
//   fat-damage-cut-size  a file cut short without an fsync, another
//                  fsync'd, and the power cut (the volume left mounted).
//   fat-damage-cut-append  a file appended to without an fsync, another
//                  fsync'd, and the power cut; -rm: the next boot removes
//                  the file without a check of the volume.
//   fat-damage-rm  /dev/sda1 mounted read-write with errors=continue:
//                  "rm -rf" of RUNS and RUNTEXT, whose chains run into
//                  a file's cluster, of RUNDIR, whose chain runs into another
//                  directory's first cluster, and on FAT32 of RUNROOT,
//                  whose chain runs into the root's.
#include "../rt/fsutil.h"

namespace {

using namespace fsutil;

constexpr long NR_CLOCK_GETTIME = 4263;
constexpr int CLOCK_MONOTONIC = 1, O_LARGEFILE = 0x2000, O_DIRECTORY = 0x10000;
constexpr long MS_RDONLY = 1;

long now_ms()
{
    long ts[2] = {0, 0};
    sys(NR_CLOCK_GETTIME, CLOCK_MONOTONIC, (long)ts);
    return ts[0] * 1000 + ts[1] / 1000000;
}

// Lists a directory and stats every name in it, as `ls -l` does; the
// number of names other than "." and "..", or the first error.
int list_and_stat(const char* dir)
{
    int fd = open(dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return fd;
    static char buf[1024];
    int count = 0;
    for (;;) {
        int n = sys(NR_GETDENTS64, fd, (long)buf, sizeof buf);
        if (n <= 0) {
            close(fd);
            return n < 0 ? n : count;
        }
        for (int off = 0; off < n; off += *(unsigned short*)(buf + off + 16)) {
            const char* name = buf + off + 19;
            if (!strcmp(name, ".") || !strcmp(name, ".."))
                continue;
            char path[300];
            snprintf(path, sizeof path, "%s/%s", dir, name);
            stat64 st;
            stat(path, &st);
            count++;
        }
    }
}

// Reads a file to its end, or its first `most` bytes; the bytes read, or
// the first error.
long read_all(const char* path, long most = 1 << 20)
{
    int fd = open(path, O_RDONLY | O_LARGEFILE);
    if (fd < 0)
        return fd;
    static char buf[4096];
    long total = 0;
    while (total < most) {
        int n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            close(fd);
            return n < 0 ? n : total;
        }
        total += n;
    }
    close(fd);
    return total;
}

// The damaged directories as a user meets them: listed with their link
// counts, the files of DOTS read back.
void look_at_dirs(const char* when)
{
    stat64 st;
    int names = list_and_stat("/mnt/DOTS");
    int links = stat("/mnt/DOTS", &st) == 0 ? (int)st.st_nlink : -1;
    int readable = 0;
    for (int k = 0; k < 150; k++) {
        char path[64], want[32], got[32];
        snprintf(path, sizeof path, "/mnt/DOTS/F%03d.TXT", k);
        snprintf(want, sizeof want, "file %03d\n", k);
        readable += slurp(path, got, sizeof got) == (int)strlen(want) && !strcmp(got, want);
    }
    printf("fat-damage: %s: DOTS lists %d names, %d readable, %d links\n", when, names, readable, links);
    names = list_and_stat("/mnt/ONTOP");
    links = stat("/mnt/ONTOP", &st) == 0 ? (int)st.st_nlink : -1;
    printf("fat-damage: %s: ONTOP lists %d names, %d links\n", when, names, links);
}

int damage_ro()
{
    CHECK(wait_for("/dev/sda1") == 0);
    CHECK(mount("/dev/sda1", "/mnt", "vfat", MS_RDONLY) == 0);
    look_at_dirs("read-only");

    printf("fat-damage: reading CHAINLES.BIN\n");
    stat64 st;
    long long size = stat("/mnt/CHAINLES.BIN", &st) == 0 ? st.st_size : -1;
    printf("fat-damage: CHAINLES.BIN of %lld bytes reads %ld\n", size, read_all("/mnt/CHAINLES.BIN"));

    long start = now_ms();
    int err = stat("/mnt/LOOP", &st);
    printf("fat-damage: LOOP stat %d in %ld ms\n", err, now_ms() - start);

    // The faults above may have taken the volume's ten reports of five
    // seconds: the walk of BROKEN starts with the next five.
    long pause[2] = {6, 0};
    sys(nr::nanosleep, (long)pause, 0);
    printf("fat-damage: walking BROKEN\n");
    start = now_ms();
    constexpr int files = 20;
    int errors = 0;
    for (int k = 0; k < files; k++) {
        char path[64];
        snprintf(path, sizeof path, "/mnt/BROKEN/B%02d.BIN", k);
        errors += read_all(path) < 0;
    }
    errors += list_and_stat("/mnt/BROKEN") < 0;
    printf("fat-damage: BROKEN walked: %d files, %d errors in %ld ms\n", files, errors, now_ms() - start);
    CHECK(umount("/mnt") == 0);

    start = now_ms();
    err = mount("/dev/sda2", "/mnt", "vfat", MS_RDONLY);
    printf("fat-damage: sda2 mount %d in %ld ms\n", err, now_ms() - start);
    if (err == 0)
        umount("/mnt");
    printf("fat-damage: done\n");
    return 0;
}

int damage_rw()
{
    CHECK(wait_for("/dev/sda1") == 0);
    CHECK(mount("/dev/sda1", "/mnt", "vfat") == 0);
    look_at_dirs("first mount");
    CHECK(umount("/mnt") == 0);
    CHECK(mount("/dev/sda1", "/mnt", "vfat") == 0);
    CHECK(write_pattern("/mnt/NEW.BIN", 20000, 7) == 0);
    look_at_dirs("second mount");
    CHECK(umount("/mnt") == 0);
    printf("fat-damage: done\n");
    return 0;
}

// What "rm -rf" does to a directory of files: every name it lists
// unlinked, then the directory removed.
void remove_tree(const char* dir)
{
    constexpr long NR_UNLINK = 4010, NR_RMDIR = 4040;
    static char names[200][16];
    int count = 0, removed = 0;
    int fd = open(dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return;   // RUNROOT is only on FAT32
    for (;;) {
        static char buf[1024];
        int n = sys(NR_GETDENTS64, fd, (long)buf, sizeof buf);
        if (n <= 0)
            break;
        for (int off = 0; off < n; off += *(unsigned short*)(buf + off + 16)) {
            const char* name = buf + off + 19;
            if (strcmp(name, ".") && strcmp(name, "..") && count < 200)
                snprintf(names[count++], sizeof names[0], "%s", name);
        }
    }
    close(fd);
    for (int k = 0; k < count; k++) {
        char path[64];
        snprintf(path, sizeof path, "%s/%s", dir, names[k]);
        removed += sys(NR_UNLINK, (long)path) == 0;
    }
    int err = sys(NR_RMDIR, (long)dir);
    printf("fat-damage: rm -rf %s: %d listed, %d removed, rmdir %d\n", dir + 5, count, removed, err);
}

// "rm -rf path": every name a directory lists removed (directories
// first emptied the same way), then the directory.  Counts what was
// removed and what failed.
struct removal_count {
    int removed = 0, failed = 0;
};

void rm_rf(const char* path, removal_count& count)
{
    constexpr long NR_UNLINK = 4010, NR_RMDIR = 4040;
    constexpr u32 S_IFMT = 0170000, S_IFDIR = 0040000;
    stat64 st;
    if (stat(path, &st) != 0) {
        count.failed++;
        return;
    }
    if ((st.st_mode & S_IFMT) != S_IFDIR) {
        if (sys(NR_UNLINK, (long)path) == 0)
            count.removed++;
        else
            count.failed++;
        return;
    }
    // The names first, as rm reads them, then the removals.
    constexpr int most = 400;
    static char names[8][most][48];
    static int depth = 0;
    char (*mine)[48] = names[depth];
    int n = 0;
    int fd = open(path, O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        static char buf[1024];
        for (int got; (got = sys(NR_GETDENTS64, fd, (long)buf, sizeof buf)) > 0;)
            for (int off = 0; off < got; off += *(unsigned short*)(buf + off + 16)) {
                const char* name = buf + off + 19;
                if (strcmp(name, ".") && strcmp(name, "..") && n < most)
                    snprintf(mine[n++], sizeof mine[0], "%s", name);
            }
        close(fd);
    }
    if (depth + 1 < 8) {
        depth++;
        for (int k = 0; k < n; k++) {
            char sub[300];
            snprintf(sub, sizeof sub, "%s/%s", path, mine[k]);
            rm_rf(sub, count);
        }
        depth--;
    }
    if (sys(NR_RMDIR, (long)path) == 0)
        count.removed++;
    else
        count.failed++;
}

void pin_to(unsigned cpu)
{
    constexpr long NR_SCHED_SETAFFINITY = 4239;
    unsigned long mask = 1UL << cpu;
    sys(NR_SCHED_SETAFFINITY, 0, sizeof mask, (long)&mask);
}

// Writes WRITER.BIN in rounds until killed: cut to nothing, then 512
// pieces of 512 bytes appended, piece k all of byte k & 0xFF: allocations
// and frees in the table on the other CPU.
[[noreturn]] void append_for_ever()
{
    constexpr long NR_FTRUNCATE = 4093, NR_LSEEK = 4019;
    pin_to(1);
    int fd = open("/mnt/WRITER.BIN", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    static char piece[512];
    for (;;) {
        if (fd < 0 || sys(NR_FTRUNCATE, fd, 0) || sys(NR_LSEEK, fd, 0, 0))
            exit_(1);
        for (int k = 0; k < 512; k++) {
            memset(piece, k & 0xFF, sizeof piece);
            if (write(fd, piece, sizeof piece) != (int)sizeof piece)
                exit_(1);
        }
    }
}

// Renames that would mark entries deleted in, or replace entries of, the
// other directory's clusters, seen through SUB1 (or a directory in it):
// a file of it moved out, a file put over one of it, the directory through
// which they are seen moved (its ".." rewritten).  Each result is printed.
int renames_through_sub1()
{
    constexpr long NR_RENAME = 4038;
    static const char* const through[] = {"/mnt/SUB1", "/mnt/SUB1/DUPDIR", "/mnt/SUB1/NEWDIR",
                                          "/mnt/SUB1/deeper level two"};
    for (const char* dir : through) {
        char moved[120], over[120];
        snprintf(moved, sizeof moved, "%s/file with a long name 140.txt", dir);
        snprintf(over, sizeof over, "%s/file with a long name 141.txt", dir);
        stat64 st;
        if (stat(moved, &st) != 0 || stat(over, &st) != 0)
            continue;
        int out = sys(NR_RENAME, (long)moved, (long)"/mnt/MOVED.TXT");
        CHECK(write_file("/mnt/OVER.TXT", "over", 4) == 4);
        int onto = sys(NR_RENAME, (long)"/mnt/OVER.TXT", (long)over);
        int dirmove = strcmp(dir, "/mnt/SUB1") ? sys(NR_RENAME, (long)dir, (long)"/mnt/MOVEDDIR") : -1;
        printf("fat-damage: renames through %s: out %d, over %d, the directory %d\n", dir + 5, out, onto, dirmove);
        return 0;
    }
    printf("fat-damage: renames through SUB1: no file of the other directory seen\n");
    return 0;
}

int damage_share()
{
    CHECK(wait_for("/dev/sda1") == 0);
    CHECK(mount("/dev/sda1", "/mnt", "vfat", 0, "errors=continue") == 0);
    pin_to(0);
    pid_t writer = fork();
    if (writer == 0)
        append_for_ever();
    CHECK(writer > 0);
    printf("fat-damage: SUB1 lists %d names\n", list_and_stat("/mnt/SUB1"));
    CHECK(renames_through_sub1() == 0);
    // A file whose chain starts in the other directory's, cut inside its
    // first cluster: that cluster's link in the table is the other's too.
    int fd = open("/mnt/SUB1/NEWFILE.TXT", O_WRONLY);
    if (fd >= 0) {
        constexpr long NR_FTRUNCATE = 4093;
        printf("fat-damage: NEWFILE.TXT cut to 500 bytes: %d\n", (int)sys(NR_FTRUNCATE, fd, 500));
        CHECK(close(fd) == 0);
    }
    removal_count count;
    rm_rf("/mnt/SUB1", count);
    kill(writer, 9);
    int status;
    CHECK(waitpid(writer, &status, 0) == writer);
    stat64 st;
    printf("fat-damage: rm -rf SUB1: %d removed, %d failed, SUB1 %s\n", count.removed, count.failed,
           stat("/mnt/SUB1", &st) == 0 ? "kept" : "gone");
    printf("fat-damage: the writer appended %lld bytes\n", stat("/mnt/WRITER.BIN", &st) == 0 ? st.st_size : -1LL);
    printf("fat-damage: many entries here lists %d names\n", list_and_stat("/mnt/many entries here"));
    CHECK(umount("/mnt") == 0);
    printf("fat-damage: done\n");
    return 0;
}

int damage_rm()
{
    CHECK(wait_for("/dev/sda1") == 0);
    CHECK(mount("/dev/sda1", "/mnt", "vfat", 0, "errors=continue") == 0);
    remove_tree("/mnt/RUNS");
    remove_tree("/mnt/RUNTEXT");
    remove_tree("/mnt/RUNDIR");
    remove_tree("/mnt/RUNROOT");
    CHECK(umount("/mnt") == 0);
    printf("fat-damage: done\n");
    return 0;
}

// Lists every directory and reads every file below dir, as find and cat
// would: the names seen.
int walk_all(const char* dir, int depth)
{
    int fd = open(dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0 || depth > 6)
        return fd < 0 ? 0 : close(fd);
    constexpr int most = 400;
    static char names[8][most][48];
    static bool is_dir[8][most];
    int n = 0, seen = 0;
    static char buf[1024];
    for (int got; (got = sys(NR_GETDENTS64, fd, (long)buf, sizeof buf)) > 0;)
        for (int off = 0; off < got; off += *(unsigned short*)(buf + off + 16)) {
            const char* name = buf + off + 19;
            seen++;
            if (strcmp(name, ".") && strcmp(name, "..") && !strchr(name, '/') && strlen(name) < 48 && n < most) {
                snprintf(names[depth][n], sizeof names[0][0], "%s", name);
                is_dir[depth][n++] = buf[off + 18] == 4;
            }
        }
    close(fd);
    for (int k = 0; k < n; k++) {
        char path[400];
        snprintf(path, sizeof path, "%s/%s", dir, names[depth][k]);
        if (is_dir[depth][k])
            seen += walk_all(path, depth + 1);
        else
            read_all(path);
    }
    return seen;
}

// The damage shapes (fat-damage-shapes and its forms): "rm -rf SUB1" right
// after the mount, or after a walk of the whole volume (-walk) or of SUB1
// alone (-sub1-walk, which leaves the inodes of originals elsewhere out of
// memory), with
// errors=continue, or the default errors=remount-ro (-ro); or (-rewrite)
// "echo rewritten > SUB1/text file.txt" in its place.  Then a new file of
// 200000 bytes is written, where freed clusters would go, "many entries
// here" listed, and the volume unmounted.
const char* shapes_walk = nullptr;
bool shapes_rewrite = false;
const char* shapes_options = "errors=continue";

int damage_shapes()
{
    CHECK(wait_for("/dev/sda1") == 0);
    CHECK(mount("/dev/sda1", "/mnt", "vfat", 0, shapes_options) == 0);
    if (shapes_walk)
        printf("fat-damage: walked %d names\n", walk_all(shapes_walk, 0));
    printf("fat-damage: SUB1/deeper level two lists %d names\n", list_and_stat("/mnt/SUB1/deeper level two"));
    if (shapes_rewrite) {
        printf("fat-damage: rewrite: %d\n", write_file("/mnt/SUB1/text file.txt", "rewritten\n", 10));
    } else {
        removal_count count;
        rm_rf("/mnt/SUB1", count);
        stat64 st;
        printf("fat-damage: rm -rf SUB1: %d removed, %d failed, SUB1 %s\n", count.removed, count.failed,
               stat("/mnt/SUB1", &st) == 0 ? "kept" : "gone");
    }
    printf("fat-damage: new file: %d\n", write_pattern("/mnt/NEWDATA.BIN", 200000, 7));
    printf("fat-damage: many entries here lists %d names\n", list_and_stat("/mnt/many entries here"));
    printf("fat-damage: unmount %d\n", umount("/mnt"));
    printf("fat-damage: done\n");
    return 0;
}

// fat-damage-cut-size: a file of dirA cut short without an fsync, then
// another file written and fsync'd, whose fsync writes the table blocks;
// the host cuts the power at a write from "cut arms" on, or init ends
// with the volume still mounted.
int damage_cut_size()
{
    constexpr long NR_SYNC = 4036, NR_FSYNC = 4118, NR_TRUNCATE = 4092;
    CHECK(wait_for("/dev/sda1") == 0);
    CHECK(mount("/dev/sda1", "/mnt", "vfat") == 0);
    CHECK(mkdir("/mnt/dirA") == 0);
    CHECK(write_pattern("/mnt/dirA/A.BIN", 65536, 3) == 0);
    // The unmount flushes it all out of the disk's cache.
    CHECK(sys(NR_SYNC) == 0 && umount("/mnt") == 0 && mount("/dev/sda1", "/mnt", "vfat") == 0);
    printf("fat-damage: cut arms\n");
    printf("fat-damage: cut A.BIN: %d\n", (int)sys(NR_TRUNCATE, (long)"/mnt/dirA/A.BIN", 1000));
    int fd = open("/mnt/B.TXT", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    CHECK(fd >= 0 && write(fd, "b file\n", 7) == 7);
    printf("fat-damage: fsync B.TXT: %d\n", (int)sys(NR_FSYNC, fd));
    printf("fat-damage: done\n");
    return 0;
}

// fat-damage-cut-append: dirA/A.BIN of 1000 bytes on the disk, then 8000
// bytes appended without an fsync and another file written and fsync'd,
// whose fsync writes every dirty table block (A.BIN's longer chain) but
// not A.BIN's entry; the host cuts the power at a write from "cut arms"
// on, or init ends with the volume still mounted.
int damage_cut_append()
{
    constexpr long NR_SYNC = 4036, NR_FSYNC = 4118;
    constexpr int O_APPEND = 0x8;
    CHECK(wait_for("/dev/sda1") == 0);
    CHECK(mount("/dev/sda1", "/mnt", "vfat") == 0);
    CHECK(mkdir("/mnt/dirA") == 0);
    CHECK(write_pattern("/mnt/dirA/A.BIN", 1000, 3) == 0);
    CHECK(sys(NR_SYNC) == 0 && umount("/mnt") == 0 && mount("/dev/sda1", "/mnt", "vfat") == 0);
    printf("fat-damage: cut arms\n");
    static char more[8000];
    memset(more, 'a', sizeof more);
    int fd = open("/mnt/dirA/A.BIN", O_WRONLY | O_APPEND);
    CHECK(fd >= 0);
    printf("fat-damage: append A.BIN: %d\n", write(fd, more, sizeof more));
    int b = open("/mnt/B.TXT", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    CHECK(b >= 0 && write(b, "b file\n", 7) == 7);
    printf("fat-damage: fsync B.TXT: %d\n", (int)sys(NR_FSYNC, b));
    printf("fat-damage: done\n");
    return 0;
}

// fat-damage-cut-append-rm: the next boot, without a check of the volume:
// A.BIN removed (its chain may run past its size), a new file written
// where freed clusters go, the volume unmounted.
int damage_cut_append_rm()
{
    constexpr long NR_UNLINK = 4010, NR_RMDIR = 4040;
    CHECK(wait_for("/dev/sda1") == 0);
    CHECK(mount("/dev/sda1", "/mnt", "vfat") == 0);
    printf("fat-damage: unlink A.BIN: %d\n", (int)sys(NR_UNLINK, (long)"/mnt/dirA/A.BIN"));
    printf("fat-damage: rmdir dirA: %d\n", (int)sys(NR_RMDIR, (long)"/mnt/dirA"));
    printf("fat-damage: new file: %d\n", write_pattern("/mnt/NEWDATA.BIN", 20000, 7));
    printf("fat-damage: unmount %d\n", umount("/mnt"));
    printf("fat-damage: done\n");
    return 0;
}

// fat-damage-entry-continue mounts with errors=continue: the volume stays
// writable after the refusal, and the calls meet it on a writable volume.
const char* entry_options = nullptr;

int damage_entry()
{
    constexpr long NR_SYNC = 4036, NR_FSYNC = 4118, NR_FDATASYNC = 4152, NR_SYNCFS = 4342;
    constexpr int O_APPEND = 0x8;
    CHECK(wait_for("/dev/sda1") == 0);
    CHECK(mount("/dev/sda1", "/mnt", "vfat", 0, entry_options) == 0);
    static char text[5000];
    for (int k = 0; k < (int)sizeof text; k++)
        text[k] = (char)('a' + k % 26);
    int fd = open("/mnt/ROOTF.TXT", O_WRONLY | O_APPEND);
    CHECK(fd >= 0);
    int written = write(fd, text, sizeof text);
    int closed = close(fd);
    int synced = sys(NR_SYNC);
    fd = open("/mnt/ROOTF.TXT", O_RDONLY);
    CHECK(fd >= 0);
    int fsynced = sys(NR_FSYNC, fd);
    int datasynced = sys(NR_FDATASYNC, fd);
    int fs_synced = sys(NR_SYNCFS, fd);
    int closed_again = close(fd);
    printf("fat-damage: append: write %d close %d sync %d fsync %d fdatasync %d syncfs %d close %d\n", written, closed,
           synced, fsynced, datasynced, fs_synced, closed_again);
    CHECK(umount("/mnt") == 0);
    printf("fat-damage: done\n");
    return 0;
}

const test_case ro_cases[] = {{"damage_ro", damage_ro}};
const test_case entry_cases[] = {{"damage_entry", damage_entry}};
const test_case share_cases[] = {{"damage_share", damage_share}};
const test_case rw_cases[] = {{"damage_rw", damage_rw}};
const test_case rm_cases[] = {{"damage_rm", damage_rm}};
const test_case shapes_cases[] = {{"damage_shapes", damage_shapes}};
const test_case cut_size_cases[] = {{"damage_cut_size", damage_cut_size}};
const test_case cut_append_cases[] = {{"damage_cut_append", damage_cut_append}};
const test_case cut_append_rm_cases[] = {{"damage_cut_append_rm", damage_cut_append_rm}};

}  // namespace

int main(int argc, char** argv, char**)
{
    if (mount("devtmpfs", "/dev", "devtmpfs") || mkdir("/mnt")) {
        printf("fat-damage tests: set-up failed\n");
        return 100;
    }
    for (int k = 1; k < argc; k++) {
        if (strcmp(argv[k], "fat-damage-ro") == 0)
            return run_cases("fat-damage-ro", ro_cases);
        if (strcmp(argv[k], "fat-damage-rw") == 0)
            return run_cases("fat-damage-rw", rw_cases);
        if (strcmp(argv[k], "fat-damage-share") == 0)
            return run_cases("fat-damage-share", share_cases);
        if (strcmp(argv[k], "fat-damage-entry") == 0)
            return run_cases("fat-damage-entry", entry_cases);
        if (strcmp(argv[k], "fat-damage-entry-continue") == 0) {
            entry_options = "errors=continue";
            return run_cases("fat-damage-entry", entry_cases);
        }
        if (strcmp(argv[k], "fat-damage-rm") == 0)
            return run_cases("fat-damage-rm", rm_cases);
        if (strcmp(argv[k], "fat-damage-cut-size") == 0)
            return run_cases("fat-damage-cut-size", cut_size_cases);
        if (strcmp(argv[k], "fat-damage-cut-append") == 0)
            return run_cases("fat-damage-cut-append", cut_append_cases);
        if (strcmp(argv[k], "fat-damage-cut-append-rm") == 0)
            return run_cases("fat-damage-cut-append-rm", cut_append_rm_cases);
        if (memcmp(argv[k], "fat-damage-shapes", 17) == 0) {
            if (!strcmp(argv[k] + 17, "-walk"))
                shapes_walk = "/mnt";
            if (!strcmp(argv[k] + 17, "-sub1-walk"))
                shapes_walk = "/mnt/SUB1";
            shapes_rewrite = !strcmp(argv[k] + 17, "-rewrite");
            if (!strcmp(argv[k] + 17, "-ro"))
                shapes_options = nullptr;
            return run_cases("fat-damage-shapes", shapes_cases);
        }
    }
    printf("fat-damage tests: no load named\n");
    return 100;
}
