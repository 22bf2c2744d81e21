// HFS+ and HFS on a disk that refuses to flush its write cache, or fails
// a write the commit asks for (flushcheck.py).  The host's answer to
// "volume?" names the filesystem on /dev/sda and the variant.  /mnt/keep
// and /mnt/f (200 KiB of pattern 1) are synced while flushes work; fd1 and
// fd2 are open on f, fd3 on keep.
// Variant "all": at "refuse one" the host's script refuses the next flush
// (its retries too) and answers; 200 KiB of pattern 2 go through fd1 and
// the first table's calls run.  At "refuse all" every flush from then on is
// refused: 200 KiB of pattern 3 go through fd1, 100 files are created and
// the last table's calls run.  Variant "second": every flush from the
// second on is refused, the first commit's header flush among them.
// Variant "full" does so after 100 entries are synced and the volume is
// filled to leave room for one more copy of the catalog, not two; the
// entries are renamed after the refusal.  Variant "writes": at "fail
// backup" the next write of the backup volume header (alternate master
// directory block) fails, and at "unreadable bitmap" the next read of the
// sector of the allocation bitmap that the commit after an unlink reads,
// out of the cache; the first table runs after each.  At "cut" the disk loses its power at a write of the
// commits that follow.  Variants "remount" and "unmount" go read-only or
// unmount with flushes working, "remount-refused" and "unmount-refused"
// with every flush refused (the read-write remount after must leave the
// volume read-only), and the cut comes at a write of the raw disk.
// The host then finds keep whole and f holding pattern 2, or, where the
// cut kept part of the cache, each sector of pattern 2 or 3.
#include "../rt/fsutil.h"

namespace {

using namespace fsutil;

constexpr long NR_FSYNC = 4118, NR_FDATASYNC = 4152, NR_SYNC = 4036, NR_SYNCFS = 4342, NR_PWRITE64 = 4201,
               NR_FCHMOD = 4094, NR_FTRUNCATE = 4093, NR_RENAME = 4038, NR_UNLINK = 4010;
constexpr long MS_RDONLY = 1, MS_REMOUNT = 32, DISK = 16 << 20;
constexpr int SIZE = 200 * 1024, KEEP = 50000, GONE = 100000, EIO = 5, EROFS = 30;

enum class call { fsync, fdatasync, syncfs, sync };

struct cell {
    call what;
    int fd;      // 1, 2, or 3 (keep)
    bool hears;  // the refusal must be reported
};

constexpr bool H = true, Z = false;
// A refusal (or a failed write) reaches every descriptor once (and syncfs
// once); the flushes and writes that follow work.
constexpr cell refused_once[] = {{call::fsync, 1, H},     {call::fsync, 2, H},  {call::fsync, 1, Z},
                                 {call::fdatasync, 2, Z}, {call::syncfs, 1, H}, {call::syncfs, 1, Z}};
// Only the flush after the header (or master directory block) that names
// the new trees is refused: the disk may name either copy until a later
// flush works, and the cut comes in the next commit, before that.
constexpr cell refused_second[] = {{call::fsync, 1, H}};
// While every flush is refused, every call that asks for one fails, the
// other file's too, sync(2) itself, and an fsync after it.
constexpr cell refused_all[] = {{call::fsync, 1, H},  {call::fsync, 2, H}, {call::fdatasync, 2, H},
                                {call::syncfs, 1, H}, {call::sync, 0, H},  {call::fsync, 3, H}};

const char* name_of(call c)
{
    constexpr const char* names[] = {"fsync", "fdatasync", "syncfs", "sync"};
    return names[(int)c];
}

int run(const cell& c, const int* fds)
{
    switch (c.what) {
    case call::fsync:
        return sys(NR_FSYNC, fds[c.fd]);
    case call::fdatasync:
        return sys(NR_FDATASYNC, fds[c.fd]);
    case call::syncfs:
        return sys(NR_SYNCFS, fds[c.fd]);
    case call::sync:
        return sys(NR_SYNC);
    }
    return -1;
}

int pwrite_pattern(int fd, int seed)
{
    static unsigned char buf[4096];
    for (int done = 0; done < SIZE; done += (int)sizeof buf) {
        for (int k = 0; k < (int)sizeof buf; k++)
            buf[k] = pattern_byte(done + k, seed);
        if (sys(NR_PWRITE64, fd, (long)buf, sizeof buf, 0, done, 0) != (int)sizeof buf)
            return -1;
    }
    return 0;
}

// The host's script acts on the line and answers.
void ask(const char* what)
{
    static char line[16];
    printf("hfs-flush: %s\n", what);
    read_line(line, sizeof line);
}

// Entries enough to fill new catalog nodes, which the disk's copies of
// the tree hold nothing of.
int create_files(int count)
{
    char path[32];
    for (int k = 0; k < count; k++) {
        snprintf(path, sizeof path, "/mnt/new-%03d", k);
        int fd = open(path, O_WRONLY | O_CREAT, 0644);
        CHECK(fd >= 0 && close(fd) == 0);
    }
    return 0;
}

// Every entry's key moved in the catalog: the records of its leaves
// shift.
int rename_files(int count)
{
    char from[32], to[32];
    for (int k = 0; k < count; k++) {
        snprintf(from, sizeof from, "/mnt/new-%03d", k);
        snprintf(to, sizeof to, "/mnt/old-%03d", k);
        CHECK(sys(NR_RENAME, (long)from, (long)to) == 0);
    }
    return 0;
}

// The calls, after the host's script acts on phase and, where unlink is
// given, that file is gone.
template <int N>
int run_cells(const char* phase, const cell (&cells)[N], const int* fds, int seed, int files,
              const char* unlink = nullptr)
{
    ask(phase);
    CHECK(!unlink || sys(NR_UNLINK, (long)unlink) == 0);
    CHECK(pwrite_pattern(fds[1], seed) == 0 && create_files(files) == 0);
    int failed = 0;
    for (const cell& c : cells) {
        int got = run(c, fds);
        bool ok = c.hears ? got == -EIO : got == 0;
        printf("hfs-flush: %s %s(fd%d) = %d%s\n", phase, name_of(c.what), c.fd, got, ok ? "" : " MISMATCH");
        failed += !ok;
    }
    return failed;
}

// The bitmap's sectors out of the caches (the device's and the
// allocation file's): the next commit reads them again.
int drop_caches()
{
    constexpr unsigned BLKFLSBUF = 0x20001261;
    int dev = open("/dev/sda", O_RDONLY);
    CHECK(dev >= 0 && sys(NR_IOCTL, dev, BLKFLSBUF, 0) == 0 && close(dev) == 0);
    int fd = open("/proc/sys/vm/drop_caches", O_WRONLY);
    CHECK(fd >= 0 && write(fd, "1", 1) == 1 && close(fd) == 0);
    return 0;
}

// A file cannot be made: the volume is read-only.
int refuses_writes()
{
    CHECK(open("/mnt/new", O_WRONLY | O_CREAT, 0644) == -EROFS);
    return 0;
}

// Read-only or unmounted after f got pattern 2.  "remount" goes read-only
// with flushes working; "remount-refused" with every flush refused, and
// the remount read-write after must leave the volume read-only, as the
// disk may have it in use.  "unmount" unmounts with flushes working and
// mounts again with every flush refused: the mount, and the remount
// read-write after, leave the volume read-only, as the disk did not keep
// the mark of its use.  "unmount-refused" unmounts with every flush
// refused and mounts again.  The cut comes at the next write, one of the
// raw disk's last sector.
int end_writing(const char* kind, const char* variant, int* fds)
{
    bool remount = strstr(variant, "remount") == variant, refused = strstr(variant, "refused");
    CHECK(pwrite_pattern(fds[1], 2) == 0 && sys(NR_FSYNC, fds[1]) == 0);
    if (refused)
        ask("refuse all");
    for (int k = 1; k <= 3; k++)
        CHECK(close(fds[k]) == 0);
    if (remount) {
        CHECK(mount("/dev/sda", "/mnt", nullptr, MS_REMOUNT | MS_RDONLY, "") == 0);
    } else {
        CHECK(umount("/mnt") == 0);
        if (!refused)
            ask("refuse all");
        CHECK(mount("/dev/sda", "/mnt", kind) == 0 && refuses_writes() == 0);
    }
    if (refused || !remount) {
        CHECK(mount("/dev/sda", "/mnt", nullptr, MS_REMOUNT, "") == 0 && refuses_writes() == 0);
        CHECK(umount("/mnt") == 0);
    }
    // The disk's error handling ends its lines after the calls return.
    static const long pause[2] = {0, 50000000};
    sys(nr::nanosleep, (long)pause, 0);
    printf("hfs-flush: %s %s ok\n", kind, variant);
    ask("cut");
    static char sector[512];
    int fd = open("/dev/sda", O_WRONLY);
    CHECK(fd >= 0 && sys(NR_PWRITE64, fd, (long)sector, sizeof sector, 0, DISK - 512, 0) == (int)sizeof sector);
    sys(NR_FSYNC, fd);
    printf("hfs-flush: no cut\n");
    return 1;
}

}  // namespace

int main(int, char**, char**)
{
    if (mount("devtmpfs", "/dev", "devtmpfs") || mkdir("/mnt") || mount("proc", "/proc", "proc")) {
        printf("hfs-flush: set-up failed\n");
        return 1;
    }
    static char line[32], kind[16];
    printf("hfs-flush: volume?\n");
    read_line(line, sizeof line);
    const char* variant = strchr(line, ' ');
    CHECK(variant && variant - line < (int)sizeof kind);
    memcpy(kind, line, variant - line);
    variant++;
    CHECK(wait_for("/dev/sda") == 0);
    CHECK(mount("/dev/sda", "/mnt", kind) == 0);
    CHECK(write_pattern("/mnt/keep", KEEP, 7) == 0);
    bool writes = !strcmp(variant, "writes");
    CHECK(!writes || write_pattern("/mnt/gone", GONE, 5) == 0);
    int fds[4] = {-1, open("/mnt/f", O_RDWR | O_CREAT, 0644), -1, open("/mnt/keep", O_RDWR)};
    CHECK(fds[1] >= 0 && fds[3] >= 0 && pwrite_pattern(fds[1], 1) == 0);
    CHECK(sys(NR_FSYNC, fds[1]) == 0 && sys(NR_FSYNC, fds[3]) == 0 && sys(NR_SYNC) == 0);
    fds[2] = open("/mnt/f", O_RDWR);
    CHECK(fds[2] >= 0);
    int failed = 0;
    bool full = !strcmp(variant, "full");
    if (full) {
        // The catalog with its spare copy (HFS+: 28 blocks of 4 KiB each;
        // HFS: 255 of 512 bytes), then room for one more copy, not two.
        CHECK(create_files(100) == 0 && sys(NR_SYNC) == 0);
        int fill = open("/mnt/fill", O_RDWR | O_CREAT, 0644);
        CHECK(fill >= 0);
        long size = write_until_full(fill);
        long room = strcmp(kind, "hfs") ? 32 * 1024 : 160 * 1024;
        CHECK(sys(NR_FTRUNCATE, fill, size - room) == 0 && sys(NR_FSYNC, fill) == 0 && close(fill) == 0);
        printf("hfs-flush: %ld blocks free\n", statfs_free("/mnt"));
        // f's record changes: the commit moves the catalog to its spare.
        CHECK(sys(NR_FCHMOD, fds[1], 0640) == 0);
        failed += run_cells("refuse second", refused_second, fds, 2, 0);
    } else if (!strcmp(variant, "second")) {
        failed += run_cells("refuse second", refused_second, fds, 2, 100);
    } else if (writes) {
        failed += run_cells("fail backup", refused_once, fds, 2, 1);
        CHECK(drop_caches() == 0);
        failed += run_cells("unreadable bitmap", refused_once, fds, 2, 0, "/mnt/gone");
    } else if (strstr(variant, "mount")) {
        return end_writing(kind, variant, fds);
    } else {
        failed += run_cells("refuse one", refused_once, fds, 2, 0);
        failed += run_cells("refuse all", refused_all, fds, 3, 100);
    }
    printf("hfs-flush: %s %s %s\n", kind, variant, failed ? "FAILED" : "ok");
    // A change of keep's record alone: the catalog keeps its size, and
    // its next copy goes where the last commit's spare is.
    ask("cut");
    if (full)
        CHECK(rename_files(100) == 0);
    // The cut may come in a later commit: one that first writes the
    // header again writes nothing more while flushes are refused.
    for (int k = 0; k < 3; k++) {
        sys(NR_FCHMOD, fds[3], 0600 - k);
        sys(NR_FSYNC, fds[3]);
    }
    printf("hfs-flush: no cut\n");
    return 1;
}
