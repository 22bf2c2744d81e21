// FAT volumes made by mkfs.fat and mcopy on the host, used by the kernel.
// Run as /init; the word on the command line picks the load:
//   fat-rw     on /dev/sda1 (a SATA disk or a USB stick): the host's files
//              read back, then files created, appended, truncated, grown,
//              renamed across directories, deleted, long and Unicode names,
//              times and attributes set, the volume filled to ENOSPC; every
//              file left behind goes out as a "fat-rw: file" line for the
//              host, which checks the volume with fsck.fat and mtools.
//   fat-msdos  the same disk mounted as "msdos": 8.3 names only.
//   fat-cut    files written, fsync'd and announced (some with long names
//              and without their directory), files replaced through a
//              fsync'd temporary file, and files and directories removed
//              or cut short without fsync, until the power fails.
//   fat-fuzz   a damaged volume walked, read, written and mounted again;
//              whatever the damage, the walk must end.
//   fat-entries  a new name in a root with a zeroed entry in front, and a
//              rename over a live file that the disk refuses to write.
//   fat-long-cut  a long name run into a new directory cluster, the file
//              fsync'd, then the power cut.
//   fat-refused  renames over a live file and a create that the disk
//              refuses a command of, each at another point, and what the
//              files hold after.
//   fat-sync-race  renames over a live file while another CPU syncs.
//   (none)     small images in /images on loop devices: names, aliases,
//              options, attributes, ioctls and error reactions.
#include "../rt/fsutil.h"
#include "../rt/utest.h"
#include "../rt/uthread.h"

namespace {

using namespace utest;

constexpr long NR_UNLINK = 4010, NR_CHMOD = 4015, NR_LSEEK = 4019, NR_SYNC = 4036, NR_RENAME = 4038,
               NR_MKDIR = 4039, NR_RMDIR = 4040, NR_UMOUNT2 = 4052, NR_IOCTL = 4054, NR_FTRUNCATE = 4093,
               NR_FSYNC = 4118, NR_CHOWN = 4202, NR_GETDENTS64 = 4219, NR_STATFS64 = 4255, NR_UTIMES = 4267;
constexpr int ENOENT = 2, EIO = 5, EEXIST = 17, EINVAL = 22, ENOSPC = 28, EROFS = 30, ENAMETOOLONG = 78,
              ENOTEMPTY = 93, EPERM = 1, ENOTTY = 25;
constexpr int O_APPEND = 0x8, O_EXCL = 0x400, O_DIRECT = 0x8000, O_DIRECTORY = 0x10000;
constexpr unsigned LOOP_SET_FD = 0x4C00, LOOP_CLR_FD = 0x4C01;
constexpr unsigned VFAT_IOCTL_READDIR_BOTH = 0x42187201, VFAT_IOCTL_READDIR_SHORT = 0x42187202;
constexpr unsigned FAT_IOCTL_GET_ATTRIBUTES = 0x40047210, FAT_IOCTL_SET_ATTRIBUTES = 0x80047211;
constexpr long MS_RDONLY = 1, MS_SYNCHRONOUS = 0x10, MS_REMOUNT = 32, MS_DIRSYNC = 0x80;

unsigned char pattern(long k, int seed) { return (unsigned char)(k * 7 + k / 1024 + seed); }

int mount(const char* src, const char* dir, const char* type, long flags = 0, const char* data = nullptr)
{
    return sys(nr::mount, (long)src, (long)dir, (long)type, flags, (long)data);
}
int umount(const char* dir) { return sys(NR_UMOUNT2, (long)dir, 0); }
int mkdir(const char* path) { return sys(NR_MKDIR, (long)path, 0755); }
int rmdir(const char* path) { return sys(NR_RMDIR, (long)path); }
int unlink(const char* path) { return sys(NR_UNLINK, (long)path); }
int rename(const char* from, const char* to) { return sys(NR_RENAME, (long)from, (long)to); }
long lseek(int fd, long off, int whence = 0) { return sys(NR_LSEEK, fd, off, whence); }
int fsync(int fd) { return sys(NR_FSYNC, fd); }
int ftruncate(int fd, long len) { return sys(NR_FTRUNCATE, fd, len); }
int chmod(const char* path, int mode) { return sys(NR_CHMOD, (long)path, mode); }
int ioctl(int fd, unsigned cmd, void* arg) { return sys(NR_IOCTL, fd, cmd, (long)arg); }

// Writes [from, to) of a pattern file in pieces of an odd size; the count
// written, which is short when the volume fills.
long write_pattern(int fd, long from, long to, int seed, int* err = nullptr)
{
    static unsigned char buf[3000];
    if (lseek(fd, from) != from)
        return -1;
    long pos = from;
    while (pos < to) {
        int n = to - pos < (long)sizeof buf ? (int)(to - pos) : (int)sizeof buf;
        for (int k = 0; k < n; k++)
            buf[k] = pattern(pos + k, seed);
        int got = write(fd, buf, n);
        if (got < 0) {
            if (err)
                *err = got;
            break;
        }
        pos += got;
        if (got < n)
            continue;
    }
    return pos - from;
}

// Whether the file holds the pattern of seed for its first `head` bytes,
// zeros after them, and has this size.
bool file_matches(const char* path, long size, int seed, long head = -1)
{
    static unsigned char buf[4096];
    if (head < 0)
        head = size;
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        printf("    %s: open %d\n", path, fd);
        return false;
    }
    long pos = 0;
    for (;;) {
        int n = read(fd, buf, sizeof buf);
        if (n < 0) {
            printf("    %s: read %d\n", path, n);
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        for (int k = 0; k < n; k++) {
            unsigned char want = pos + k < head ? pattern(pos + k, seed) : 0;
            if (buf[k] != want) {
                printf("    %s: byte %ld is %u, not %u\n", path, pos + k, buf[k], want);
                close(fd);
                return false;
            }
        }
        pos += n;
    }
    close(fd);
    if (pos != size)
        printf("    %s: %ld bytes, not %ld\n", path, pos, size);
    return pos == size;
}

bool put_file(const char* path, const char* text)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    bool ok = write(fd, text, strlen(text)) == (ssize_t)strlen(text);
    return close(fd) == 0 && ok;
}

bool file_is(const char* path, const char* text)
{
    static char buf[512];
    return slurp(path, buf, sizeof buf) == (int)strlen(text) && strcmp(buf, text) == 0;
}

// Creates a pattern file and announces it for the host under the name
// shown (none for a file that moves on).
bool make_file(const char* path, long size, int seed, const char* shown = nullptr)
{
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write_pattern(fd, 0, size, seed) != size || close(fd) != 0)
        return false;
    if (shown)
        printf("fat-rw: file %s %ld %d %ld\n", shown, size, seed, size);
    return true;
}

int count_entries(const char* path)
{
    static char buf[2048];
    int fd = open(path, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return fd;
    int count = 0;
    for (;;) {
        int n = sys(NR_GETDENTS64, fd, (long)buf, sizeof buf);
        if (n < 0) {
            close(fd);
            return n;
        }
        if (n == 0)
            break;
        for (int off = 0; off < n; off += *(unsigned short*)(buf + off + 16))
            count++;
    }
    close(fd);
    return count;
}

// Whether getdents lists the name in dir.
bool listed(const char* dir, const char* name)
{
    static char buf[2048];
    int fd = open(dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return false;
    bool found = false;
    for (int n; !found && (n = sys(NR_GETDENTS64, fd, (long)buf, sizeof buf)) > 0;)
        for (int off = 0; off < n && !found; off += *(unsigned short*)(buf + off + 16))
            found = !strcmp(buf + off + 19, name);
    close(fd);
    return found;
}

int wait_for_disk(const char* path)
{
    stat64 st;
    for (int k = 0; k < 300 && stat(path, &st) != 0; k++) {
        long ts[2] = {0, 50 * 1000000};
        sys(nr::nanosleep, (long)ts, 0);
    }
    return stat(path, &st);
}

int links(const char* path)
{
    stat64 st;
    return stat(path, &st) == 0 ? (int)st.st_nlink : -1;
}

// Directories renamed over directories, in one parent and from one into
// another: each parent counts its subdirectories (plus its own two), and a
// parent emptied and then renamed over loses its cluster (the host's
// fsck.fat finds none left allocated under no name).
int dirs_over_dirs(const char* top)
{
    char par[48], a[56], b[56], x[56], q[48];
    snprintf(par, sizeof par, "%s/PAR", top);
    snprintf(a, sizeof a, "%s/A", par);
    snprintf(b, sizeof b, "%s/B", par);
    snprintf(x, sizeof x, "%s/X", top);
    snprintf(q, sizeof q, "%s/QQ", top);
    CHECK(mkdir(top) == 0 && mkdir(par) == 0 && mkdir(a) == 0 && mkdir(b) == 0 && links(par) == 4);
    CHECK(rename(a, b) == 0 && links(par) == 3 && links(b) == 2);
    CHECK(mkdir(x) == 0 && mkdir(a) == 0 && links(top) == 4);
    CHECK(rename(x, a) == 0 && links(top) == 3 && links(par) == 4);
    CHECK(rename(a, x) == 0 && links(top) == 4 && links(par) == 3);
    CHECK(rmdir(b) == 0 && rmdir(x) == 0 && links(par) == 2 && links(top) == 3);
    CHECK(mkdir(q) == 0 && rename(q, par) == 0 && links(top) == 3 && links(par) == 2);
    return 0;
}

int remount_rw() { return umount("/mnt") ? -1 : mount("/dev/sda1", "/mnt", "vfat", 0, "utf8,shortname=mixed"); }

// Files cut inside a sector and grown again (fsutil::regrow_after_cut).
const struct {
    const char* path;
    bool direct;
    fsutil::regrow grow;
} regrown[] = {
    {"/mnt/regrow-direct-write.bin", true, fsutil::regrow::write_past_end},
    {"/mnt/regrow-direct-truncate.bin", true, fsutil::regrow::truncate},
    {"/mnt/regrow-direct-across.bin", true, fsutil::regrow::write_across_cut},
    {"/mnt/regrow-remount-write.bin", false, fsutil::regrow::write_past_end},
    {"/mnt/regrow-remount-truncate.bin", false, fsutil::regrow::truncate},
    {"/mnt/regrow-remount-across.bin", false, fsutil::regrow::write_across_cut},
};

// ---- fat-rw: the whole load on /dev/sda1 ----

constexpr const char* UNI1 = "/mnt/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3\x83\xab.txt";
constexpr const char* UNI2 = "/mnt/\xc3\x84rger mit \xc3\x9cmlauten.txt";

int rw_load()
{
    CHECK(wait_for_disk("/dev/sda1") == 0);
    CHECK(mount("/dev/sda1", "/mnt", "vfat", 0, "utf8,shortname=mixed") == 0);

    // What the host wrote with mcopy, by long, short and differently cased names.
    CHECK(file_matches("/mnt/Long Host Name With Spaces.dat", 70000, 3));
    CHECK(file_matches("/mnt/long host name with spaces.dat", 70000, 3));
    CHECK(file_matches("/mnt/dir/sub/deep.bin", 5000, 5));
    CHECK(file_matches("/mnt/DIR/Sub/DEEP.BIN", 5000, 5));
    CHECK(file_is("/mnt/HOST.TXT", "made on the host\n") && file_is("/mnt/host.txt", "made on the host\n"));
    CHECK(file_is("/mnt/\xc3\x9cn\xc3\xaf" "c\xc3\xb6" "d\xc3\xa9-host.txt", "unicode from the host\n"));

    // Create, append, truncate to one byte, grow by truncate.
    CHECK(make_file("/mnt/new file with a long name.txt", 123457, 11, "/new file with a long name.txt"));
    int fd = open("/mnt/appended.log", O_RDWR | O_CREAT | O_TRUNC, 0644);
    CHECK(fd >= 0 && write_pattern(fd, 0, 1000, 12) == 1000 && close(fd) == 0);
    fd = open("/mnt/appended.log", O_WRONLY | O_APPEND);
    CHECK(fd >= 0 && write_pattern(fd, 1000, 3000, 12) == 2000 && close(fd) == 0);
    CHECK(file_matches("/mnt/appended.log", 3000, 12));
    printf("fat-rw: file /appended.log 3000 12 3000\n");
    fd = open("/mnt/trunc.bin", O_RDWR | O_CREAT | O_TRUNC, 0644);
    CHECK(fd >= 0 && write_pattern(fd, 0, 50000, 13) == 50000 && ftruncate(fd, 1) == 0 && close(fd) == 0);
    CHECK(file_matches("/mnt/trunc.bin", 1, 13));
    printf("fat-rw: file /trunc.bin 1 13 1\n");
    fd = open("/mnt/emptied.bin", O_RDWR | O_CREAT | O_TRUNC, 0644);
    CHECK(fd >= 0 && write_pattern(fd, 0, 9000, 16) == 9000 && ftruncate(fd, 0) == 0 && close(fd) == 0);
    printf("fat-rw: file /emptied.bin 0 16 0\n");
    fd = open("/mnt/grow.bin", O_RDWR | O_CREAT | O_TRUNC, 0644);
    CHECK(fd >= 0 && write_pattern(fd, 0, 100, 15) == 100 && ftruncate(fd, 20000) == 0 && close(fd) == 0);
    CHECK(file_matches("/mnt/grow.bin", 20000, 15, 100));
    printf("fat-rw: file /grow.bin 20000 15 100\n");
    // A write past the end zero-fills the gap.
    fd = open("/mnt/sparse.bin", O_RDWR | O_CREAT | O_TRUNC, 0644);
    CHECK(fd >= 0 && write_pattern(fd, 0, 10, 17) == 10);
    static unsigned char tail[100];
    for (int k = 0; k < 100; k++)
        tail[k] = 0;
    CHECK(lseek(fd, 40000) == 40000 && write(fd, tail, 100) == 100 && close(fd) == 0);
    CHECK(file_matches("/mnt/sparse.bin", 40100, 17, 10));
    printf("fat-rw: file /sparse.bin 40100 17 10\n");

    // Direct I/O: a write past the allocated part goes through the page
    // cache, a rewrite and a read of allocated blocks go straight to disk.
    static unsigned char dbuf[8192] __attribute__((aligned(4096)));
    for (int k = 0; k < 8192; k++)
        dbuf[k] = pattern(k, 25);
    fd = open("/mnt/direct.bin", O_RDWR | O_CREAT | O_TRUNC | O_DIRECT, 0644);
    CHECK(fd >= 0 && write(fd, dbuf, 8192) == 8192 && lseek(fd, 0) == 0 && write(fd, dbuf, 8192) == 8192);
    for (int k = 0; k < 8192; k++)
        dbuf[k] = 0;
    CHECK(lseek(fd, 0) == 0 && read(fd, dbuf, 8192) == 8192 && close(fd) == 0);
    for (int k = 0; k < 8192; k++)
        CHECK(dbuf[k] == pattern(k, 25));
    printf("fat-rw: file /direct.bin 8192 25 8192\n");
    for (const auto& r : regrown) {
        CHECK(fsutil::regrow_after_cut(r.path, r.direct, r.grow, 26, pattern, remount_rw) == 0);
        printf("fat-rw: file %s %ld 26 %ld\n", r.path + 4, fsutil::REGROW_GROWN, fsutil::regrow_head(r.grow));
    }
    CHECK(fsutil::write_past_end_faulting("/mnt/faulted.bin", 27, pattern, remount_rw) == 0);
    printf("fat-rw: file /faulted.bin %ld 27 %ld\n", fsutil::FAULT_GROWN, fsutil::FAULT_HEAD);

    // Renames within and across directories, over a file, and of a
    // directory with its contents.
    CHECK(mkdir("/mnt/a") == 0 && mkdir("/mnt/b") == 0 && mkdir("/mnt/a/inner") == 0);
    CHECK(make_file("/mnt/a/moved.txt", 7777, 14) && rename("/mnt/a/moved.txt", "/mnt/b/Moved and Renamed.txt") == 0);
    printf("fat-rw: file /b/Moved and Renamed.txt 7777 14 7777\n");
    CHECK(make_file("/mnt/a/inner/kept.bin", 4096, 18));
    CHECK(rename("/mnt/a/inner", "/mnt/b/inner moved") == 0);
    printf("fat-rw: file /b/inner moved/kept.bin 4096 18 4096\n");
    CHECK(file_matches("/mnt/b/inner moved/kept.bin", 4096, 18));
    // ".." of the moved directory names its new parent.
    CHECK(file_matches("/mnt/b/inner moved/../Moved and Renamed.txt", 7777, 14));
    CHECK(make_file("/mnt/b/target", 3333, 19) && make_file("/mnt/a/src", 2222, 20));
    CHECK(rename("/mnt/a/src", "/mnt/b/target") == 0);
    CHECK(rename("/mnt/b/target", "/mnt/b/TARGET") == 0);   // a change of case only
    printf("fat-rw: file /b/TARGET 2222 20 2222\n");
    CHECK(rmdir("/mnt/b") == -ENOTEMPTY);
    CHECK(dirs_over_dirs("/mnt/dirs") == 0);

    // Deletes.
    CHECK(put_file("/mnt/gone.txt", "gone") && unlink("/mnt/gone.txt") == 0);
    CHECK(open("/mnt/gone.txt", O_RDONLY) == -ENOENT);
    CHECK(mkdir("/mnt/gonedir") == 0 && rmdir("/mnt/gonedir") == 0);
    // The clusters of a file removed without an fsync stay allocated until
    // the disk holds the removal: statfs puts it there and counts them free.
    static u32 held[24], freed[24];   // statfs64 records: [1] block size, [6] free blocks
    CHECK(sys(NR_STATFS64, (long)"/mnt", sizeof held, (long)held) == 0);
    CHECK(make_file("/mnt/let go.bin", 3 * (long)held[1], 25));
    CHECK(sys(NR_STATFS64, (long)"/mnt", sizeof held, (long)held) == 0);
    CHECK(unlink("/mnt/let go.bin") == 0);
    CHECK(sys(NR_STATFS64, (long)"/mnt", sizeof freed, (long)freed) == 0);
    CHECK(freed[6] == held[6] + 3);

    // Unicode names, and names the vfat rules refuse or treat as one.
    CHECK(make_file(UNI1, 1234, 21, UNI1 + 4) && make_file(UNI2, 4321, 22, UNI2 + 4));
    CHECK(open("/mnt/bad name ", O_RDWR | O_CREAT, 0644) == -EINVAL);
    CHECK(open("/mnt/what?", O_RDWR | O_CREAT, 0644) == -EINVAL);
    CHECK(put_file("/mnt/dots...", "trailing dots") && file_is("/mnt/dots", "trailing dots"));
    printf("fat-rw: text /dots trailing dots\n");

    // A directory grown over many clusters.
    CHECK(mkdir("/mnt/many") == 0);
    char path[96];
    for (int n = 0; n < 300; n++) {
        snprintf(path, sizeof path, "/mnt/many/entry with a longer name %04d", n);
        snprintf(path + 64, 32, "%d\n", n);
        CHECK(put_file(path, path + 64));
    }
    CHECK(count_entries("/mnt/many") == 302);
    printf("fat-rw: many 300\n");

    // Times and attributes.
    CHECK(put_file("/mnt/stamp.txt", "stamped"));
    long tv[4] = {1276605296, 0, 1276605296, 0};   // 2010-06-15 12:34:56 UTC
    CHECK(sys(NR_UTIMES, (long)"/mnt/stamp.txt", (long)tv) == 0);
    stat64 st;
    CHECK(stat("/mnt/stamp.txt", &st) == 0 && st.st_mtime_sec == 1276605296);
    // With the default masks (0022) a file is 0755: 0555 sets the
    // read-only attribute.
    CHECK(put_file("/mnt/readonly.txt", "read only") && chmod("/mnt/readonly.txt", 0555) == 0);
    CHECK(stat("/mnt/readonly.txt", &st) == 0 && (st.st_mode & 0222) == 0);
    fd = open("/mnt/readonly.txt", O_RDONLY);
    u32 attr = 0;
    CHECK(fd >= 0 && ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &attr) == 0 && (attr & 0x01));
    attr |= 0x02;   // hidden
    CHECK(ioctl(fd, FAT_IOCTL_SET_ATTRIBUTES, &attr) == 0 && close(fd) == 0);

    // Fill the volume: the write stops with ENOSPC, the size says what was
    // written, and a further file gets nothing.
    fd = open("/mnt/fill.bin", O_RDWR | O_CREAT | O_TRUNC, 0644);
    CHECK(fd >= 0);
    int err = 0;
    long filled = write_pattern(fd, 0, 1L << 30, 23, &err);
    CHECK(err == -ENOSPC && filled > 0);
    CHECK(fsync(fd) == 0 && close(fd) == 0);
    CHECK(stat("/mnt/fill.bin", &st) == 0 && st.st_size == filled);
    printf("fat-rw: file /fill.bin %ld 23 %ld\n", filled, filled);
    fd = open("/mnt/more.bin", O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        err = 0;
        long more = write_pattern(fd, 0, 100000, 24, &err);
        CHECK(err == -ENOSPC && close(fd) == 0);
        printf("fat-rw: file /more.bin %ld 24 %ld\n", more, more);
    } else {
        CHECK(fd == -ENOSPC);
    }
    static u32 sfs[24];   // the 96-byte statfs64 record
    CHECK(sys(NR_STATFS64, (long)"/mnt", sizeof sfs, (long)sfs) == 0);
    // At most the clusters of one partly written page are free again.
    CHECK(sfs[0] == 0x4d44 && sfs[7] == 0 && sfs[6] * sfs[1] < 4096);   // type, free blocks
    // A write far past the end of a file fails whole on the full volume:
    // the zeroed rest of its last cluster does not stay in its size.
    fd = open("/mnt/appended.log", O_WRONLY);
    CHECK(fd >= 0 && lseek(fd, 400000) == 400000 && write(fd, tail, 100) == -ENOSPC && close(fd) == 0);
    CHECK(stat("/mnt/appended.log", &st) == 0 && st.st_size == 3000);
    // Nor does growing it by truncation.
    fd = open("/mnt/appended.log", O_WRONLY);
    CHECK(fd >= 0 && ftruncate(fd, 400000) == -ENOSPC && close(fd) == 0);
    CHECK(stat("/mnt/appended.log", &st) == 0 && st.st_size == 3000);

    CHECK(umount("/mnt") == 0);

    // Mounted again read-only, everything reads back.
    CHECK(mount("/dev/sda1", "/mnt", "vfat", MS_RDONLY, "utf8") == 0);
    CHECK(file_matches("/mnt/new file with a long name.txt", 123457, 11));
    CHECK(file_matches("/mnt/b/inner moved/kept.bin", 4096, 18) && file_matches(UNI1, 1234, 21));
    CHECK(file_matches("/mnt/fill.bin", filled, 23) && count_entries("/mnt/many") == 302);
    CHECK(stat("/mnt/stamp.txt", &st) == 0 && st.st_mtime_sec == 1276605296);
    for (const auto& r : regrown)
        CHECK(file_matches(r.path, fsutil::REGROW_GROWN, 26, fsutil::regrow_head(r.grow)));
    CHECK(open("/mnt/new.txt", O_RDWR | O_CREAT, 0644) == -EROFS);
    CHECK(umount("/mnt") == 0);
    printf("fat-rw: done\n");
    return 0;
}

// ---- fat-msdos: 8.3 names on the same kind of disk ----

int msdos_load()
{
    CHECK(wait_for_disk("/dev/sda1") == 0);
    CHECK(mount("/dev/sda1", "/mnt", "msdos") == 0);
    // The host's files by their short names only.
    CHECK(file_is("/mnt/host.txt", "made on the host\n"));
    CHECK(file_matches("/mnt/dir/sub/deep.bin", 5000, 5));
    CHECK(open("/mnt/Long Host Name With Spaces.dat", O_RDONLY) == -ENOENT);
    // foo.c, FOO.C and foo.c.old are one name.
    CHECK(put_file("/mnt/foo.c", "foo") && file_is("/mnt/FOO.C", "foo") && file_is("/mnt/foo.c.old", "foo"));
    CHECK(put_file("/mnt/verylongname.txt", "cut to eight") && file_is("/mnt/VERYLONG.TXT", "cut to eight"));
    printf("fat-rw: text /FOO.C foo\n");
    printf("fat-rw: text /VERYLONG.TXT cut to eight\n");
    CHECK(open("/mnt/.profile", O_RDWR | O_CREAT, 0644) == -EINVAL);
    CHECK(open("/mnt/end .txt", O_RDWR | O_CREAT, 0644) == -EINVAL);
    CHECK(open("/mnt/a\177b", O_RDWR | O_CREAT, 0644) == -EINVAL);
    CHECK(mkdir("/mnt/msdir") == 0 && make_file("/mnt/msdir/data.bin", 30000, 31));
    CHECK(rename("/mnt/msdir/data.bin", "/mnt/moved.bin") == 0);
    printf("fat-rw: file /MOVED.BIN 30000 31 30000\n");
    CHECK(dirs_over_dirs("/mnt/dirs") == 0);
    CHECK(umount("/mnt") == 0);

    // With dotsOK a leading dot stands for the hidden attribute.
    CHECK(mount("/dev/sda1", "/mnt", "msdos", 0, "dots") == 0);
    CHECK(put_file("/mnt/.profile", "hidden") && file_is("/mnt/.profile", "hidden"));
    CHECK(open("/mnt/profile", O_RDONLY) == -ENOENT);
    CHECK(put_file("/mnt/plain", "plain") && open("/mnt/.plain", O_RDWR | O_CREAT | O_EXCL, 0644) == -EINVAL);
    CHECK(rename("/mnt/plain", "/mnt/.plain") == 0 && file_is("/mnt/.plain", "plain"));
    CHECK(umount("/mnt") == 0);
    printf("fat-rw: hidden /PROFILE\n");
    printf("fat-rw: hidden /PLAIN\n");

    // check=s refuses what normal checking folds.
    CHECK(mount("/dev/sda1", "/mnt", "msdos", 0, "check=s") == 0);
    CHECK(put_file("/mnt/strict.c", "strict"));
    CHECK(open("/mnt/STRICT2.C", O_RDWR | O_CREAT, 0644) == -EINVAL);
    CHECK(open("/mnt/strict.c.old", O_RDWR | O_CREAT, 0644) == -EINVAL);
    CHECK(open("/mnt/verylongname.c", O_RDWR | O_CREAT, 0644) == -EINVAL);
    CHECK(umount("/mnt") == 0);
    printf("fat-rw: text /STRICT.C strict\n");
    printf("fat-rw: done\n");
    return 0;
}

// ---- fat-cut: fsync'd files until the power fails ----

// Sends the console's pending lines out before the load goes on: the host
// must know of a change before the disk may hold it.
void drain() { sys(NR_IOCTL, 1, 0x5409 /* TCSBRK: drain only */, 1); }

// The disk's error handler reports its end on the console after the call
// that met the error returned; the result line waits for it, whole.
void settle(long ms = 100)
{
    long ts[2] = {ms / 1000, ms % 1000 * 1000000};
    sys(nr::nanosleep, (long)ts, 0);
    drain();
}

// Write-back of what the case left dirty, then "CASE: write-back waited":
// until its first pass (the one at most five seconds away) blocks expire
// after a second and the flusher looks every second (the defaults, 30 s
// and every 5 s, took 40 s of the board's idle time); then the defaults
// come back before the refused write's end,
// so that write-back does not write a kept block again before the case's
// call, nor meet another case's counted writes.  The disk's error
// handling of a refused write and its five retries on both copies of a
// table block takes about nine seconds.  The host checks that the
// refused write came before the line, and that the line is whole.
// table-flusher waits 40 s under the defaults (defaults): after a shorter
// wait there a block of another kind is still dirty when table-sync arms,
// and its sync(2) meets the refusals there.  The -held rows keep the short
// intervals for the whole wait (held), so that write-back writes the kept
// block again, successfully, once the refusals ran out: the failure must
// still reach the next fsync.
enum class wb_wait { restore, defaults, held };
int wait_for_writeback(const char* name, wb_wait how = wb_wait::restore)
{
    if (how == wb_wait::defaults) {
        long ts[2] = {40, 0};
        sys(nr::nanosleep, (long)ts, 0);
        settle();
        printf("fat-refused: %s: write-back waited\n", name);
        drain();
        return 0;
    }
    static const char* const knobs[] = {"/proc/sys/vm/dirty_expire_centisecs", "/proc/sys/vm/dirty_writeback_centisecs"};
    char saved[2][16];
    for (int k = 0; k < 2; k++) {
        int n = slurp(knobs[k], saved[k], sizeof saved[k]);
        CHECK(n > 0 && write_text(knobs[k], "100") == 3);
        while (n > 0 && saved[k][n - 1] == '\n')
            saved[k][--n] = 0;
    }
    long pass[2] = {5, 500 * 1000000};
    sys(nr::nanosleep, (long)pass, 0);
    if (how == wb_wait::restore)
        for (int k = 0; k < 2; k++)
            CHECK(write_text(knobs[k], saved[k]) == (int)strlen(saved[k]));
    long handling[2] = {10, 0};
    sys(nr::nanosleep, (long)handling, 0);
    if (how == wb_wait::held)
        for (int k = 0; k < 2; k++)
            CHECK(write_text(knobs[k], saved[k]) == (int)strlen(saved[k]));
    settle();
    printf("fat-refused: %s: write-back waited\n", name);
    drain();
    return 0;
}

// The files the load makes itself go out as "writing PATH SIZE SEED"
// before they are opened and "synced PATH SIZE SEED" once the file and
// the directories named are fsync'd (PATH from the volume's root).
bool put_synced(const char* path, long size, int seed, int dir1 = -1, int dir2 = -1, bool fresh = true)
{
    printf("fat-cut: %s %s %ld %d\n", fresh ? "writing" : "rewriting", path + 5, size, seed);
    drain();
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write_pattern(fd, 0, size, seed) != size || fsync(fd) != 0 || close(fd) != 0)
        return false;
    if ((dir1 >= 0 && fsync(dir1) != 0) || (dir2 >= 0 && fsync(dir2) != 0))
        return false;
    printf("fat-cut: synced %s %ld %d\n", path + 5, size, seed);
    return true;
}

// "unlinking PATH" goes out before a file or directory is removed.
bool remove_path(const char* path, bool dir = false)
{
    printf("fat-cut: unlinking %s%s\n", path + 5, dir ? "/" : "");
    drain();
    return (dir ? rmdir(path) : unlink(path)) == 0;
}

// The atomic-replace idiom on live-K (two in the root, one in a
// subdirectory): the new version is written to live-K.tmp and fsync'd,
// renamed over the old one, and the directory fsync'd.  "replacing" goes
// out before the new version is written and "replaced" once the
// directory's fsync returned, so that the host knows which versions
// live-K may hold after the cut.
bool replace_live(int n, int root, int sub)
{
    static const char* const dirs[] = {"/mnt", "/mnt", "/mnt/keep"};
    int k = n % 3;
    long size = (n * 7919L) % 45000;
    char tmp[48], path[48];
    snprintf(tmp, sizeof tmp, "%s/live-%d.tmp", dirs[k], k);
    snprintf(path, sizeof path, "%s/live-%d", dirs[k], k);
    printf("fat-cut: replacing live-%d %d %ld\n", k, n, size);
    drain();
    int fd = open(tmp, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write_pattern(fd, 0, size, (n + 100) % 251) != size || fsync(fd) != 0 || close(fd) != 0)
        return false;
    if (rename(tmp, path) != 0 || fsync(k == 2 ? sub : root) != 0)
        return false;
    printf("fat-cut: replaced live-%d %d\n", k, n);
    return true;
}

// In doom-K (K = n % 4) a file and a directory holding another are made
// and synced; two steps later they are removed without any fsync, and
// doom-K is synced again only two steps after that.  The files written
// meanwhile take the clusters let go: a removal still only in memory
// when they reach the disk would leave a name on it for their bytes.
bool doom_step(int n)
{
    char dir[32], sub[48], f[48], g[64];
    snprintf(dir, sizeof dir, "/mnt/doom-%d", n % 4);
    snprintf(sub, sizeof sub, "%s/sub-%d", dir, n);
    snprintf(f, sizeof f, "%s/f-%d", dir, n);
    snprintf(g, sizeof g, "%s/g-%d", sub, n);
    int dfd = open(dir, O_RDONLY | O_DIRECTORY);
    if (dfd < 0 || mkdir(sub) != 0)
        return false;
    int sfd = open(sub, O_RDONLY | O_DIRECTORY);
    bool ok = sfd >= 0 && put_synced(g, 500 + (n * 6151L) % 7000, (n + 60) % 251, sfd) &&
              put_synced(f, 1000 + (n * 4099L) % 9000, (n + 30) % 251, dfd) && close(sfd) == 0 && close(dfd) == 0;
    if (!ok || n < 2)
        return ok;
    snprintf(sub, sizeof sub, "/mnt/doom-%d/sub-%d", (n - 2) % 4, n - 2);
    snprintf(f, sizeof f, "/mnt/doom-%d/f-%d", (n - 2) % 4, n - 2);
    snprintf(g, sizeof g, "%s/g-%d", sub, n - 2);
    return remove_path(f) && remove_path(g) && remove_path(sub, true);
}

// trunc-K (K = n % 3): a new version written over the old one through
// O_TRUNC and fsync'd, then cut to nothing or to a third without any
// fsync, so that the clusters let go pass to the files written after.
bool truncate_step(int n)
{
    char path[32];
    snprintf(path, sizeof path, "/mnt/trunc-%d", n % 3);
    long size = 3000 + (n * 5281L) % 30000, to = n % 2 ? 0 : size / 3;
    if (!put_synced(path, size, (n + 170) % 251, -1, -1, false))
        return false;
    printf("fat-cut: truncating %s %ld\n", path + 5, to);
    drain();
    int fd = open(path, O_RDWR);
    return fd >= 0 && ftruncate(fd, to) == 0 && close(fd) == 0;
}

// long-N-...: a name of 30 to 229 characters, fsync'd without its
// directory: its long-name slots, which may start a block or a cluster
// before its short entry, must reach the disk with it.  The one from four
// steps before goes without any fsync.  These steps join the load only
// from its LONG_FROMth round on, so that the rounds before run as they
// did without them, and the cuts pinned in those keep their windows.
constexpr int LONG_FROM = 16;

void long_name(char* out, size_t size, int n)
{
    int len = snprintf(out, size, "/mnt/long-%d-", n);
    for (int k = 0, want = 30 + (n * 53) % 200; len - 5 < want && len < (int)size - 1; k++)
        out[len++] = (char)('a' + (k + n) % 26);
    out[len] = 0;
}

bool long_step(int n)
{
    static char path[300];
    long_name(path, sizeof path, n);
    if (!put_synced(path, 1000 + (n * 131L) % 5000, (n + 200) % 251))
        return false;
    if (n < 4)
        return true;
    long_name(path, sizeof path, n - 4);
    return remove_path(path);
}

int cut_load()
{
    CHECK(wait_for_disk("/dev/sda1") == 0);
    CHECK(mount("/dev/sda1", "/mnt", "vfat") == 0);
    CHECK(mkdir("/mnt/keep") == 0);
    char path[48], to[48];
    for (int k = 0; k < 4; k++) {
        snprintf(path, sizeof path, "/mnt/doom-%d", k);
        CHECK(mkdir(path) == 0);
    }
    int dir = open("/mnt", O_RDONLY | O_DIRECTORY);
    int sub = open("/mnt/keep", O_RDONLY | O_DIRECTORY);
    CHECK(dir >= 0 && sub >= 0);
    for (int k = 0; k < 3; k++) {
        snprintf(path, sizeof path, "/mnt/trunc-%d", k);
        CHECK(put_synced(path, 0, 0, dir));
    }
    // moved-K are renamed over without any fsync: each rename replaces a
    // live file, whose clusters are freed while other files' fsyncs write
    // the allocation table.
    for (int k = 0; k < 5; k++) {
        snprintf(path, sizeof path, "/mnt/moved-%d", k);
        int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
        CHECK(fd >= 0 && write_pattern(fd, 0, 3000, 9) == 3000 && fsync(fd) == 0 && close(fd) == 0);
    }
    CHECK(fsync(dir) == 0);
    printf("fat-cut: moved-K synced\n");
    for (int n = 0; n < 100000; n++) {
        // The file, then its directory entry's long-name slots.
        snprintf(path, sizeof path, "/mnt/cut-%d", n);
        CHECK(put_synced(path, 20000 + n * 997L, n % 251, dir));
        CHECK(n < LONG_FROM || long_step(n - LONG_FROM));
        CHECK(replace_live(n, dir, sub));
        snprintf(path, sizeof path, "/mnt/loose-%d", n % 7);
        int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
        CHECK(fd >= 0 && write_pattern(fd, 0, 3000 + n, 9) == 3000 + n && close(fd) == 0);
        snprintf(to, sizeof to, "/mnt/moved-%d", n % 5);
        CHECK(rename(path, to) == 0);
        CHECK(doom_step(n));
        CHECK(truncate_step(n));
        // The four newest cut-N stay; an older one goes without any fsync.
        snprintf(path, sizeof path, "/mnt/cut-%d", n - 4);
        CHECK(n < 4 || remove_path(path));
    }
    return 0;
}

// ---- fat-entries: where new entries go, and a rename the disk refuses ----

// The host zeroed the entry of dir/GAP.TXT, in front of dir/AFTER.TXT:
// other readers take it for the directory's end.  A new long name, which
// does not fit there, must not be hidden behind it.  Then the host's
// script fails the next write command (all its retries): the rename over
// A.TXT it hits must fail and leave both files as they were, and B.TXT
// must still move.
int entries_load()
{
    CHECK(wait_for_disk("/dev/sda1") == 0);
    CHECK(mount("/dev/sda1", "/mnt", "vfat") == 0);
    int sub = open("/mnt/dir", O_RDONLY | O_DIRECTORY);
    CHECK(sub >= 0 && file_is("/mnt/dir/AFTER.TXT", "after the gap\n"));
    int fd = open("/mnt/dir/a new file after the gap.txt", O_RDWR | O_CREAT | O_TRUNC, 0644);
    CHECK(fd >= 0 && write_pattern(fd, 0, 1000, 43) == 1000 && fsync(fd) == 0 && close(fd) == 0);
    CHECK(fsync(sub) == 0 && close(sub) == 0);
    printf("fat-rw: file /dir/a new file after the gap.txt 1000 43 1000\n");

    int dir = open("/mnt", O_RDONLY | O_DIRECTORY);
    CHECK(dir >= 0);

    CHECK(make_file("/mnt/A.TXT", 20000, 41) && make_file("/mnt/B.TXT", 30000, 42));
    int fa = open("/mnt/A.TXT", O_RDONLY), fb = open("/mnt/B.TXT", O_RDONLY);
    CHECK(fa >= 0 && fb >= 0 && fsync(fa) == 0 && fsync(fb) == 0 && fsync(dir) == 0);
    CHECK(close(fa) == 0 && close(fb) == 0);
    printf("fat-entries: the next write fails\n");
    drain();
    int err = rename("/mnt/B.TXT", "/mnt/A.TXT");
    settle();
    printf("fat-entries: rename over A.TXT: %d\n", err);
    bool kept = file_matches("/mnt/A.TXT", 20000, 41) && file_matches("/mnt/B.TXT", 30000, 42);
    // Unmounted, so that the host sees what the disk holds either way.
    CHECK(fsync(dir) == 0 && close(dir) == 0 && umount("/mnt") == 0);
    CHECK(err == -EIO && kept);
    // Read back from the disk, B.TXT moves now.
    CHECK(mount("/dev/sda1", "/mnt", "vfat") == 0);
    CHECK(file_matches("/mnt/A.TXT", 20000, 41) && file_matches("/mnt/B.TXT", 30000, 42));
    dir = open("/mnt", O_RDONLY | O_DIRECTORY);
    CHECK(dir >= 0 && rename("/mnt/B.TXT", "/mnt/C.TXT") == 0 && fsync(dir) == 0);
    CHECK(file_matches("/mnt/C.TXT", 30000, 42) && open("/mnt/B.TXT", O_RDONLY) == -ENOENT);
    CHECK(close(dir) == 0 && umount("/mnt") == 0);
    printf("fat-rw: file /A.TXT 20000 41 20000\n");
    printf("fat-rw: file /C.TXT 30000 42 30000\n");
    return 0;
}

// ---- fat-refused: renames and a create that a refused command hits ----

volatile int sync_race_stop;

// The other CPU: the file about to be renamed (the path given) gets new
// times, so that its inode is dirty, and sync(2) writes it back, again and
// again.
int sync_loop(void* path)
{
    while (!sync_race_stop) {
        sys(NR_UTIMES, (long)path, 0);
        sys(NR_SYNC);
    }
    return 0;
}

// One case of the host's table (/mnt/CASES.TXT: a case's name a line, and
// "cut" after it for a power cut once the call failed).  A rename case's
// name tells the point the host's fault hits (data: the moved file's
// data, written without fsync; reused: the reused entry's write, then
// flush1: the cache flush after it; removal: the old entry's removal,
// then flush2: the flush after it; entry: the entry of an empty A.TXT
// that the moved file takes, written at once on a synchronous mount) and whether the rename stays in one
// directory (-same) or moves the file into another (-other).  In each, A.TXT and the long-named file moved
// over it are written and synced, and C.TXT is made beside A.TXT without
// any fsync, in the same directory block.  create-front: a new long name
// starting a directory block, whose write of the block in front the host
// refuses.  table-*: a rename over a closed A.TXT that works, after which
// the host refuses the writes of the table block freeing A.TXT's old
// clusters (both copies), made by the next fsync (-fsync), by write-back
// (-flusher) or by sync(2) (-sync); in -alloc write-back's failure is
// followed by an allocation in the same block, in -rename by a rename over
// a live file, in -umount by nothing but the unmount, which must write it
// again.  alloc-*: A.TXT's clusters
// allocated in memory, after which the host refuses the writes of the
// table blocks naming them (both copies), made by A.TXT's fsync after its
// data; the fsync that comes next (-fsync: C.TXT's, allocating beside
// them; -cut: A.TXT's own, before the power cut) or the unmount (-umount)
// must write them.
// front-*, order-*, slots-*: a long name removed (by -unlink,
// -rmdir or -rename) whose slots end one directory block and whose short
// entry starts the next (slots_case_run).  rm-*, new-*: a change to the
// root directory's block, subrm-*, submv-*: to a subdirectory's
// (dir_case_run).
// stale-*: a freed new directory's cluster that a file takes
// (stale_case_run).  mvcut-*: a rename over a live file cut off by a power
// failure (mvcut_case_run); orphan-*: a removed long name whose slots a
// power failure left live (orphan_case_run).  Words after a case's name:
// "cut" (a power cut once the call failed), "sync" (a sync(2) loop on the
// other CPU), "dirty" (the moved file has data not yet written), "new" (a
// rename to a new name), "umount" (the volume unmounted after a failed
// rename, not cut), "readonly" (remounted read-only first), "entry" (the
// undo's write of the replaced file's entry refused, then its fsync and a
// power cut), "first" (the moved file made before the replaced one, ahead
// of it in their directory).  umount-cut: frees left to the unmount of a volume
// found dirty, then a power cut (umount_cut_case_run); unread-*: a new name
// in a directory one of whose blocks cannot be read (unread_case_run).
struct refused_case {
    char name[24];
    bool cut, sync, dirty, fresh, umount, readonly, entry, dirs, first;
    int seed;
    char dir[40], src[40], dst[48], a[64], b[64], c[64];

    void set(const char* word, int len, int n)
    {
        memcpy(name, word, len);
        name[len] = 0;
        seed = 50 + 3 * n;
        snprintf(dir, sizeof dir, "/mnt/%s", name);
        snprintf(src, sizeof src, "%s", dir);
        snprintf(dst, sizeof dst, strstr(name, "-other") ? "%s/d" : "%s", dir);
        snprintf(a, sizeof a, "%s/A.TXT", dst);
        snprintf(b, sizeof b, "%s/the moved file.bin", src);
        snprintf(c, sizeof c, "%s/C.TXT", dst);
        if (removes()) {
            bool dir_ = strcmp(op(), "rmdir") == 0;
            snprintf(b, sizeof b, "%s/%s", dst, dir_ ? "a long dir name" : "a long file name.txt");
            snprintf(a, sizeof a, "%s/%s", dst, dir_ ? "ALONGD~1" : "ALONGF~1.TXT");
            snprintf(c, sizeof c, "%s/B.TXT", dst);
        }
        if (cuts_rename())
            snprintf(b, sizeof b, "%s/B.TXT", src);
        if (orphans()) {
            bool dir_ = strcmp(op(), "rmdir") == 0;
            if (strcmp(op(), "root") == 0)
                snprintf(dir, sizeof dir, "/mnt");
            snprintf(b, sizeof b, "%s/%s", dir, dir_ ? "alongdirname-xy" : "alongfilename-x.txt");
            snprintf(a, sizeof a, "%s/%s", dir, dir_ ? "ALONGD~1" : "ALONGF~1.TXT");
            snprintf(c, sizeof c, "%s/C.TXT", dir);
        }
    }
    // The words after the name.
    void set_words(const char* words)
    {
        cut = strstr(words, "cut") != nullptr;
        sync = strstr(words, "sync") != nullptr;
        dirty = strstr(words, "dirty") != nullptr;
        fresh = strstr(words, "new") != nullptr;
        umount = strstr(words, "umount") != nullptr;
        readonly = strstr(words, "readonly") != nullptr;
        entry = strstr(words, "entry") != nullptr;
        dirs = strstr(words, "dirs") != nullptr;
        first = strstr(words, "first") != nullptr;
    }
    bool cuts_rename() const { return memcmp(name, "mvcut-", 6) == 0; }
    bool orphans() const { return memcmp(name, "orphan-", 7) == 0; }
    bool unread() const { return memcmp(name, "unread-", 7) == 0; }
    bool cuts_umount() const { return !strcmp(name, "umount-cut"); }
    bool read_only() const { return memcmp(name, "ro-", 3) == 0; }
    bool stuck() const { return memcmp(name, "stuck-", 6) == 0; }
    bool unreported() const { return !strcmp(name, "fsinfo-sync") || !strcmp(name, "umount-root"); }
    bool creates() const { return memcmp(name, "create-", 7) == 0 || own_table(); }
    bool own_table() const { return memcmp(name, "optab-", 6) == 0; }
    bool frees_table() const { return memcmp(name, "table-", 6) == 0; }
    bool allocates() const { return memcmp(name, "alloc-", 6) == 0; }
    bool stale() const { return memcmp(name, "stale-", 6) == 0; }
    bool removes() const { return !memcmp(name, "front-", 6) || !memcmp(name, "order-", 6) || !memcmp(name, "slots-", 6); }
    bool changes_dir() const
    {
        const char* kind = name + (memcmp(name, "sub", 3) ? 0 : 3);
        return !memcmp(kind, "rm-", 3) || !memcmp(kind, "new-", 4) || !memcmp(kind, "mv-", 3);
    }
    const char* op() const { return strchr(name, '-') + 1; }
    bool empty_a() const { return memcmp(name, "entry-", 6) == 0; }
    // A.TXT's size before the rename, and what is appended to it after.
    long a_len() const { return empty_a() ? 0 : 20000; }
    long a_grown() const { return empty_a() ? 0 : 25000; }
};

// The descriptors a case opened, closed however it ends, so that the
// volume can be unmounted after a failed case.
struct [[nodiscard]] case_fds {
    int fd[6];
    int n = 0;
    int open_(const char* path, int flags)
    {
        int fd_ = open(path, flags, 0644);
        if (fd_ >= 0 && n < 6)
            fd[n++] = fd_;
        return fd_;
    }
    case_fds() = default;
    ~case_fds() { close_all(); }
    void close_all()
    {
        while (n)
            close(fd[--n]);
    }
    case_fds(const case_fds&) = delete;
    case_fds& operator=(const case_fds&) = delete;
};

// Up to the rename and what follows it before any remount: the rename
// fails, both files keep their bytes, and later appends and fsyncs reach
// the disk (the moved file's own fsync reports its lost data once).
int rename_case_run(const refused_case& rc)
{
    bool other = strcmp(rc.src, rc.dst) != 0, dirty = memcmp(rc.name, "data-", 5) == 0;
    const long alen = rc.a_len(), agrown = rc.a_grown();
    CHECK(mkdir(rc.dir) == 0 && (!other || mkdir(rc.dst) == 0));
    case_fds fds;
    int root = fds.open_("/mnt", O_RDONLY | O_DIRECTORY), src = fds.open_(rc.src, O_RDONLY | O_DIRECTORY),
        dst = fds.open_(rc.dst, O_RDONLY | O_DIRECTORY);
    CHECK(root >= 0 && src >= 0 && dst >= 0 && fsync(root) == 0);
    int fa = fds.open_(rc.a, O_RDWR | O_CREAT | O_TRUNC), fb = fds.open_(rc.b, O_RDWR | O_CREAT | O_TRUNC);
    CHECK(fa >= 0 && fb >= 0 && write_pattern(fa, 0, alen, rc.seed) == alen);
    CHECK(write_pattern(fb, 0, 30000, rc.seed + 1) == 30000 && fsync(fa) == 0 && (dirty || fsync(fb) == 0));
    // stuck-*: X.TXT, with clusters, is unlinked once every write is refused.
    char x[64];
    snprintf(x, sizeof x, "%s/X.TXT", rc.dst);
    if (rc.stuck()) {
        int fx = open(x, O_RDWR | O_CREAT | O_TRUNC, 0644);
        CHECK(fx >= 0 && write_pattern(fx, 0, 3000, rc.seed + 3) == 3000 && fsync(fx) == 0 && close(fx) == 0);
    }
    CHECK(fsync(src) == 0 && fsync(dst) == 0);
    int fc = fds.open_(rc.c, O_RDWR | O_CREAT | O_TRUNC);
    CHECK(fc >= 0);
    printf("fat-refused: synced %s %ld %d %ld\n", rc.a + 4, alen, rc.seed, alen);
    if (!dirty)
        printf("fat-refused: synced %s 30000 %d 30000\n", rc.b + 4, rc.seed + 1);
    CHECK(!rc.empty_a() || mount("/dev/sda1", "/mnt", "vfat", MS_REMOUNT | MS_SYNCHRONOUS) == 0);
    printf("fat-refused: %s arms\n", rc.name);
    drain();
    int err = rename(rc.b, rc.a);
    settle();
    printf("fat-refused: %s: %d\n", rc.name, err);
    CHECK(!rc.empty_a() || mount("/dev/sda1", "/mnt", "vfat", MS_REMOUNT) == 0);
    CHECK(err == -EIO);
    CHECK(file_matches(rc.a, alen, rc.seed) && file_matches(rc.b, 30000, rc.seed + 1) && file_matches(rc.c, 0, 0));
    if (rc.stuck()) {
        // stuck-*: every write refused since, the undo's too; memory holds
        // the old names, and the volume stays writable.  X.TXT's clusters
        // wait to be freed while the undo waits: the directory's fsync
        // fails on its block and frees nothing.
        char d[64];
        snprintf(d, sizeof d, "%s/D.TXT", rc.dst);
        int fd = open(d, O_RDWR | O_CREAT, 0644);
        CHECK(fd >= 0 && close(fd) == 0);
        CHECK(unlink(x) == 0);
        err = fsync(dst);
        settle();
        printf("fat-refused: %s: fsync %d\n", rc.name, err);
        CHECK(err == -EIO);
        return 0;
    }
    if (rc.cut) {
        printf("fat-refused: %s: cut now\n", rc.name);
        drain();
        for (;;)
            CHECK(write_pattern(fc, 0, 3000, rc.seed + 2) == 3000 && fsync(fc) == 0);
    }
    CHECK(write_pattern(fa, alen, agrown, rc.seed) == agrown - alen && fsync(fa) == 0);
    CHECK(write_pattern(fb, 30000, 35000, rc.seed + 1) == 5000);
    // Data the rename failed to write is lost; the file's fsync says so.
    CHECK(fsync(fb) == (dirty ? -EIO : 0));
    CHECK(!dirty || (write_pattern(fb, 0, 35000, rc.seed + 1) == 35000 && fsync(fb) == 0));
    CHECK(write_pattern(fc, 0, 3000, rc.seed + 2) == 3000 && fsync(fc) == 0);
    CHECK(fsync(src) == 0 && fsync(dst) == 0 && fsync(root) == 0);
    return 0;
}

// After the remount: the files as the disk holds them, and the rename now.
int rename_case_check(const refused_case& rc)
{
    if (rc.stuck()) {
        // Nothing was written: the disk holds the old names, and X.TXT.
        char x[64];
        snprintf(x, sizeof x, "%s/X.TXT", rc.dst);
        CHECK(file_matches(rc.a, rc.a_len(), rc.seed) && file_matches(rc.b, 30000, rc.seed + 1));
        CHECK(file_matches(x, 3000, rc.seed + 3));
        printf("fat-rw: file %s %ld %d %ld\n", rc.a + 4, rc.a_len(), rc.seed, rc.a_len());
        printf("fat-rw: file %s 30000 %d 30000\n", rc.b + 4, rc.seed + 1);
        printf("fat-rw: file %s 3000 %d 3000\n", x + 4, rc.seed + 3);
        return 0;
    }
    CHECK(file_matches(rc.a, rc.a_grown(), rc.seed) && file_matches(rc.b, 35000, rc.seed + 1));
    CHECK(file_matches(rc.c, 3000, rc.seed + 2));
    case_fds fds;
    int src = fds.open_(rc.src, O_RDONLY | O_DIRECTORY), dst = fds.open_(rc.dst, O_RDONLY | O_DIRECTORY);
    CHECK(src >= 0 && dst >= 0 && rename(rc.b, rc.a) == 0 && fsync(dst) == 0 && fsync(src) == 0);
    CHECK(file_matches(rc.a, 35000, rc.seed + 1) && open(rc.b, O_RDONLY) == -ENOENT);
    printf("fat-rw: file %s 35000 %d 35000\n", rc.a + 4, rc.seed + 1);
    printf("fat-rw: file %s 3000 %d 3000\n", rc.c + 4, rc.seed + 2);
    return 0;
}

// The directory's first block holds ".", "..", 13 synced files and, last,
// C.TXT made without fsync; the long name after it starts the next block,
// so the first one is written before it, and the host refuses that
// write.  The create fails, and C.TXT's entry must stay for its fsync.
int create_case_run(const refused_case& rc)
{
    char path[64];
    CHECK(mkdir(rc.dir) == 0);
    case_fds fds;
    int root = fds.open_("/mnt", O_RDONLY | O_DIRECTORY), dir = fds.open_(rc.dir, O_RDONLY | O_DIRECTORY);
    CHECK(root >= 0 && dir >= 0);
    for (int k = 0; k < 13; k++) {
        snprintf(path, sizeof path, "%s/F%02d.TXT", rc.dir, k);
        CHECK(put_file(path, ""));
    }
    CHECK(fsync(dir) == 0 && fsync(root) == 0);
    int fc = fds.open_(rc.c, O_RDWR | O_CREAT | O_TRUNC);
    CHECK(fc >= 0);
    // optab-*: C.TXT's clusters, allocated in memory, are the table's only
    // change, and the create's own write of the table is refused.
    CHECK(!rc.own_table() || write_pattern(fc, 0, 3000, rc.seed + 2) == 3000);
    printf("fat-refused: %s arms\n", rc.name);
    drain();
    int fd = open(rc.b, O_RDWR | O_CREAT | O_TRUNC, 0644);
    settle();
    printf("fat-refused: %s: %d\n", rc.name, fd);
    CHECK(fd == -EIO);
    if (rc.own_table()) {
        // The create reported the failure: C.TXT's fsync writes the kept
        // table block before its entry, and reports nothing again.
        CHECK(fsync(fc) == 0);
        if (rc.cut) {
            printf("fat-refused: synced %s 3000 %d 3000\n", rc.c + 4, rc.seed + 2);
            printf("fat-refused: %s: cut now\n", rc.name);
            drain();
            for (;;)
                CHECK(write_pattern(fc, 0, 3000, rc.seed + 2) == 3000 && fsync(fc) == 0);
        }
    }
    CHECK(write_pattern(fc, 0, 3000, rc.seed + 2) == 3000 && fsync(fc) == 0 && fsync(dir) == 0);
    fd = fds.open_(rc.b, O_RDWR | O_CREAT | O_TRUNC);
    CHECK(fd >= 0 && write_pattern(fd, 0, 1000, rc.seed + 1) == 1000 && fsync(fd) == 0 && fsync(dir) == 0);
    return 0;
}

int create_case_check(const refused_case& rc)
{
    CHECK(file_matches(rc.c, 3000, rc.seed + 2) && file_matches(rc.b, 1000, rc.seed + 1));
    CHECK(count_entries(rc.dir) == 2 + 13 + 2);
    printf("fat-rw: file %s 3000 %d 3000\n", rc.c + 4, rc.seed + 2);
    printf("fat-rw: file %s 1000 %d 1000\n", rc.b + 4, rc.seed + 1);
    return 0;
}

// Only the table blocks freeing A.TXT's clusters are dirty when the case
// arms; the next fsync (-fsync), sync(2) (-sync) or else write-back writes
// them (it takes blocks dirty for 30 s, every 5 s).  The first fsync after
// must report the failure, once, whichever file it is for.
int table_case_run(const refused_case& rc)
{
    const char* writer = rc.op();
    bool again = strcmp(writer, "rename") == 0;
    char d[64], e[64];
    snprintf(d, sizeof d, "%s/D.TXT", rc.dir);
    snprintf(e, sizeof e, "%s/E.TXT", rc.dir);
    CHECK(mkdir(rc.dir) == 0);
    case_fds fds;
    int root = fds.open_("/mnt", O_RDONLY | O_DIRECTORY), dir = fds.open_(rc.dir, O_RDONLY | O_DIRECTORY);
    CHECK(root >= 0 && dir >= 0 && fsync(root) == 0);
    int fa = open(rc.a, O_RDWR | O_CREAT | O_TRUNC, 0644), fb = fds.open_(rc.b, O_RDWR | O_CREAT | O_TRUNC);
    CHECK(fa >= 0 && write_pattern(fa, 0, 20000, rc.seed) == 20000 && fsync(fa) == 0 && close(fa) == 0);
    CHECK(fb >= 0 && write_pattern(fb, 0, 30000, rc.seed + 1) == 30000 && fsync(fb) == 0 && fsync(dir) == 0);
    if (again) {
        int fd = fds.open_(d, O_RDWR | O_CREAT | O_TRUNC), fe = fds.open_(e, O_RDWR | O_CREAT | O_TRUNC);
        CHECK(fd >= 0 && write_pattern(fd, 0, 1000, rc.seed + 3) == 1000 && fsync(fd) == 0);
        CHECK(fe >= 0 && write_pattern(fe, 0, 1000, rc.seed + 4) == 1000 && fsync(fe) == 0 && fsync(dir) == 0);
    }
    // The directory's fsync frees A.TXT's clusters in the table, in memory.
    CHECK(rename(rc.b, rc.a) == 0 && fsync(dir) == 0);
    printf("fat-refused: %s arms\n", rc.name);
    drain();
    if (strcmp(writer, "sync") == 0) {
        sys(NR_SYNC);
    } else if (strcmp(writer, "fsync") != 0) {
        CHECK(wait_for_writeback(rc.name, strcmp(writer, "flusher") == 0 ? wb_wait::defaults : wb_wait::restore) == 0);
    }
    // -rename: a rename over a live file must write the block write-back
    // failed on before the entries (the host refuses that too): it fails
    // and changes nothing.  (sync(2) would write the block again itself.)  It reported the failure; no fsync does again.
    if (again) {
        printf("fat-refused: %s again\n", rc.name);
        drain();
        int err = rename(e, d);
        settle();
        printf("fat-refused: %s: %d\n", rc.name, err);
        CHECK(err == -EIO && file_matches(d, 1000, rc.seed + 3) && file_matches(e, 1000, rc.seed + 4));
        CHECK(fsync(fb) == 0 && fsync(dir) == 0);
        CHECK(file_matches(rc.a, 30000, rc.seed + 1) && open(rc.b, O_RDONLY) == -ENOENT);
        return 0;
    }
    // -umount: the free goes to the disk only if the unmount writes it again.
    if (strcmp(writer, "umount") == 0) {
        settle();
        return 0;
    }
    // -alloc: C.TXT's clusters are taken from the failed block, which must
    // still free A.TXT's, and its fsync is the first after the failure.
    bool alloc = strcmp(writer, "alloc") == 0;
    int fc = alloc ? fds.open_(rc.c, O_RDWR | O_CREAT | O_TRUNC) : -1;
    CHECK(!alloc || (fc >= 0 && write_pattern(fc, 0, 4000, rc.seed + 2) == 4000));
    int err = fsync(alloc ? fc : fb);
    settle();
    printf("fat-refused: %s: %d\n", rc.name, err);
    CHECK(err == -EIO && fsync(fb) == 0 && fsync(dir) == 0 && (!alloc || fsync(fc) == 0));
    CHECK(file_matches(rc.a, 30000, rc.seed + 1) && open(rc.b, O_RDONLY) == -ENOENT);
    return 0;
}

int table_case_check(const refused_case& rc)
{
    CHECK(file_matches(rc.a, 30000, rc.seed + 1) && open(rc.b, O_RDONLY) == -ENOENT);
    printf("fat-rw: file %s 30000 %d 30000\n", rc.a + 4, rc.seed + 1);
    if (strcmp(rc.name, "table-alloc") == 0) {
        CHECK(file_matches(rc.c, 4000, rc.seed + 2));
        printf("fat-rw: file %s 4000 %d 4000\n", rc.c + 4, rc.seed + 2);
    }
    if (strcmp(rc.name, "table-rename") == 0) {
        char d[64], e[64];
        snprintf(d, sizeof d, "%s/D.TXT", rc.dir);
        snprintf(e, sizeof e, "%s/E.TXT", rc.dir);
        CHECK(file_matches(d, 1000, rc.seed + 3) && file_matches(e, 1000, rc.seed + 4));
        printf("fat-rw: file %s 1000 %d 1000\n", d + 4, rc.seed + 3);
        printf("fat-rw: file %s 1000 %d 1000\n", e + 4, rc.seed + 4);
    }
    return 0;
}

// A.TXT's fsync writes its data, then both copies of the table block
// allocating its two clusters, which the host refuses: the fsync fails,
// and the block must stay as memory holds it, dirty.  Read again from the
// disk instead, it would give A.TXT's clusters to the next file while
// A.TXT's entry still names them.
int alloc_case_run(const refused_case& rc)
{
    CHECK(mkdir(rc.dir) == 0);
    case_fds fds;
    int root = fds.open_("/mnt", O_RDONLY | O_DIRECTORY), dir = fds.open_(rc.dir, O_RDONLY | O_DIRECTORY);
    CHECK(root >= 0 && dir >= 0 && fsync(root) == 0);
    int fa = fds.open_(rc.a, O_RDWR | O_CREAT | O_TRUNC);
    CHECK(fa >= 0 && fsync(dir) == 0 && write_pattern(fa, 0, 4000, rc.seed) == 4000);
    printf("fat-refused: %s arms\n", rc.name);
    drain();
    int err = fsync(fa);
    settle();
    printf("fat-refused: %s: %d\n", rc.name, err);
    CHECK(err == -EIO);
    if (rc.cut) {
        // Nothing but A.TXT's second fsync: it must write the kept table
        // blocks before the entry naming their clusters.
        int fc = fds.open_(rc.c, O_RDWR | O_CREAT | O_TRUNC);
        CHECK(fc >= 0 && fsync(fa) == 0);
        printf("fat-refused: synced %s 4000 %d 4000\n", rc.a + 4, rc.seed);
        printf("fat-refused: %s: cut now\n", rc.name);
        drain();
        for (;;)
            CHECK(write_pattern(fc, 0, 3000, rc.seed + 2) == 3000 && fsync(fc) == 0);
    }
    if (strcmp(rc.name, "alloc-umount") == 0)
        return 0;
    int fc = fds.open_(rc.c, O_RDWR | O_CREAT | O_TRUNC);
    CHECK(fc >= 0 && write_pattern(fc, 0, 4000, rc.seed + 1) == 4000 && fsync(fc) == 0);
    CHECK(fsync(fa) == 0 && fsync(dir) == 0);
    CHECK(file_matches(rc.a, 4000, rc.seed) && file_matches(rc.c, 4000, rc.seed + 1));
    return 0;
}

// After the remount a new file's clusters must be free ones: A.TXT keeps
// its own.
int alloc_case_check(const refused_case& rc)
{
    bool umounted = strcmp(rc.name, "alloc-umount") == 0;
    char z[64];
    snprintf(z, sizeof z, "%s/Z.TXT", rc.dir);
    int fz = open(z, O_RDWR | O_CREAT | O_TRUNC, 0644);
    CHECK(fz >= 0 && write_pattern(fz, 0, 40000, rc.seed + 2) == 40000 && fsync(fz) == 0 && close(fz) == 0);
    CHECK(file_matches(rc.a, 4000, rc.seed) && (umounted || file_matches(rc.c, 4000, rc.seed + 1)));
    CHECK(file_matches(z, 40000, rc.seed + 2));
    printf("fat-rw: file %s 4000 %d 4000\n", rc.a + 4, rc.seed);
    if (!umounted)
        printf("fat-rw: file %s 4000 %d 4000\n", rc.c + 4, rc.seed + 1);
    printf("fat-rw: file %s 40000 %d 40000\n", z + 4, rc.seed + 2);
    return 0;
}

// Before and after the remount: the alias is a name of its own, the long
// name is gone, and a renamed file is at its new name.
int slots_case_check(const refused_case& rc)
{
    bool renamed = strcmp(rc.op(), "rename") == 0;
    size_t at = strlen(rc.dir) + 1;
    CHECK(listed(rc.dir, rc.a + at) && !listed(rc.dir, rc.b + at));
    CHECK(open(rc.b, O_RDONLY) == -ENOENT && file_matches(rc.a, 2000, rc.seed + 1));
    CHECK(count_entries(rc.dir) == 2 + 12 + 1 + renamed);
    CHECK(!renamed || file_matches(rc.c, 1000, rc.seed));
    return 0;
}

// The directory's first block holds ".", "..", F00..F11.TXT and the two
// slots of "a long file name.txt" (or of the directory "a long dir name"),
// whose short entry starts the next block.  Its removal writes the short
// entry's block and flushes it before the slots go: the host refuses that
// write (front-*) or the flush (order-*), or, on a synchronous mount, the
// write of the slots' block after them (slots-*).  The removal succeeds
// either way, and a new file named like the removed name's alias, which
// takes the freed short entry behind the slots, shows under its own name.
int slots_case_run(const refused_case& rc)
{
    char path[64];
    bool dir = strcmp(rc.op(), "rmdir") == 0, sync = memcmp(rc.name, "slots-", 6) == 0;
    CHECK(mkdir(rc.dir) == 0);
    case_fds fds;
    int root = fds.open_("/mnt", O_RDONLY | O_DIRECTORY), d = fds.open_(rc.dir, O_RDONLY | O_DIRECTORY);
    CHECK(root >= 0 && d >= 0);
    for (int k = 0; k < 12; k++) {
        snprintf(path, sizeof path, "%s/F%02d.TXT", rc.dir, k);
        CHECK(put_file(path, ""));
    }
    if (dir) {
        CHECK(mkdir(rc.b) == 0);
    } else {
        int fd = fds.open_(rc.b, O_RDWR | O_CREAT | O_TRUNC);
        CHECK(fd >= 0 && write_pattern(fd, 0, 1000, rc.seed) == 1000 && fsync(fd) == 0);
    }
    CHECK(fsync(d) == 0 && fsync(root) == 0);
    CHECK(!sync || mount("/dev/sda1", "/mnt", "vfat", MS_REMOUNT | MS_SYNCHRONOUS) == 0);
    printf("fat-refused: %s arms\n", rc.name);
    drain();
    int err = dir ? rmdir(rc.b) : strcmp(rc.op(), "rename") == 0 ? rename(rc.b, rc.c) : unlink(rc.b);
    settle();
    printf("fat-refused: %s: %d\n", rc.name, err);
    CHECK(!sync || mount("/dev/sda1", "/mnt", "vfat", MS_REMOUNT) == 0);
    CHECK(err == 0);
    int fd = fds.open_(rc.a, O_RDWR | O_CREAT | O_EXCL);
    CHECK(fd >= 0 && write_pattern(fd, 0, 2000, rc.seed + 1) == 2000 && fsync(fd) == 0 && fsync(d) == 0);
    return slots_case_check(rc);
}

int slots_case_announce(const refused_case& rc)
{
    CHECK(slots_case_check(rc) == 0);
    printf("fat-rw: file %s 2000 %d 2000\n", rc.a + 4, rc.seed + 1);
    if (strcmp(rc.op(), "rename") == 0)
        printf("fat-rw: file %s 1000 %d 1000\n", rc.c + 4, rc.seed);
    return 0;
}

// The files of a dir case, in the root or, for sub* cases, in the
// directory S<seed> made for the case: F.TXT, written and synced before
// the change; G.TXT, made (new-) or renamed to (mv-) by it; H.TXT, made
// after the refused write.
struct dir_case_files {
    const char* kind;   // the case's name past "sub"
    char dir[24], f[40], g[40], h[40];
    explicit dir_case_files(const refused_case& rc)
    {
        bool sub = memcmp(rc.name, "sub", 3) == 0;
        kind = rc.name + (sub ? 3 : 0);
        if (sub)
            snprintf(dir, sizeof dir, "/mnt/S%d", rc.seed);
        else
            snprintf(dir, sizeof dir, "/mnt");
        snprintf(f, sizeof f, "%s/F%d.TXT", dir, rc.seed);
        snprintf(g, sizeof g, "%s/G%d.TXT", dir, rc.seed);
        snprintf(h, sizeof h, "%s/H%d.TXT", dir, rc.seed);
    }
    bool removes() const { return memcmp(kind, "rm-", 3) == 0; }
    bool moves() const { return memcmp(kind, "mv-", 3) == 0; }
    bool listed_(const char* path) const { return listed(dir, path + strlen(dir) + 1); }
};

// What the directory shows after a dir case, before and after the remount:
// F.TXT removed (rm-, unless its removal was refused), G.TXT made empty
// (new-) or holding F.TXT's bytes (mv-), and H.TXT (but after -umount).
int dir_case_check(const refused_case& rc, bool announce)
{
    dir_case_files n(rc);
    bool removed = n.removes(), moved = n.moves();
    bool f_stays = (!removed && !moved) || strcmp(rc.op(), "dirsync") == 0;
    bool made_h = strcmp(rc.op(), "umount") != 0;
    long g_len = moved ? 20000 : 0;
    CHECK(n.listed_(n.f) == f_stays);
    CHECK(f_stays ? file_matches(n.f, 20000, rc.seed) : open(n.f, O_RDONLY) == -ENOENT);
    CHECK(removed || (n.listed_(n.g) && file_matches(n.g, g_len, rc.seed)));
    CHECK(!made_h || (n.listed_(n.h) && file_matches(n.h, 4000, rc.seed + 2)));
    if (!announce)
        return 0;
    if (f_stays)
        printf("fat-rw: file %s 20000 %d 20000\n", n.f + 4, rc.seed);
    if (!removed)
        printf("fat-rw: file %s %ld %d %ld\n", n.g + 4, g_len, rc.seed, g_len);
    if (made_h)
        printf("fat-rw: file %s 4000 %d 4000\n", n.h + 4, rc.seed + 2);
    return 0;
}

// F.TXT in the directory, synced, then one change to the directory's
// block: F.TXT unlinked (rm-), G.TXT made (new-) or F.TXT renamed to
// G.TXT (mv-).  The block is written by write-back (-flusher; -held, which
// then writes it again, successfully, before the fsync), sync(2)
// (-sync), the directory's fsync (-fsync) or, on a synchronous mount, the
// unlink itself (-dirsync), and the host refuses that write.  H.TXT made
// next reads the block again, which must hold the change (a refused
// unlink: F.TXT); the directory's fsync must report a failure no call
// reported, once.  -umount: nothing but the unmount writes the block
// again.
int dir_case_run(const refused_case& rc)
{
    dir_case_files n(rc);
    const char* writer = rc.op();
    bool sub = strcmp(n.dir, "/mnt") != 0;
    case_fds fds;
    CHECK(!sub || mkdir(n.dir) == 0);
    int root = fds.open_("/mnt", O_RDONLY | O_DIRECTORY), dir = fds.open_(n.dir, O_RDONLY | O_DIRECTORY);
    int ff = open(n.f, O_RDWR | O_CREAT | O_TRUNC, 0644);
    CHECK(root >= 0 && dir >= 0 && ff >= 0 && write_pattern(ff, 0, 20000, rc.seed) == 20000 && fsync(ff) == 0);
    CHECK(close(ff) == 0 && fsync(dir) == 0 && fsync(root) == 0);
    bool dirsync = strcmp(writer, "dirsync") == 0;
    CHECK(!dirsync || mount("/dev/sda1", "/mnt", "vfat", MS_REMOUNT | MS_SYNCHRONOUS) == 0);
    printf("fat-refused: %s arms\n", rc.name);
    drain();
    int err = n.removes() ? unlink(n.f) : n.moves() ? rename(n.f, n.g) : fds.open_(n.g, O_RDWR | O_CREAT) < 0;
    CHECK(dirsync || err == 0);
    if (strcmp(writer, "sync") == 0) {
        sys(NR_SYNC);
    } else if (strcmp(writer, "fsync") == 0) {
        err = fsync(dir);
    } else if (!dirsync) {
        CHECK(wait_for_writeback(rc.name, strcmp(writer, "held") == 0 ? wb_wait::held : wb_wait::restore) == 0);
    }
    settle();
    CHECK(!dirsync || mount("/dev/sda1", "/mnt", "vfat", MS_REMOUNT) == 0);
    if (strcmp(writer, "umount") == 0)
        return 0;
    int fh = fds.open_(n.h, O_RDWR | O_CREAT | O_TRUNC);
    CHECK(fh >= 0 && write_pattern(fh, 0, 4000, rc.seed + 2) == 4000 && fsync(fh) == 0);
    if (strcmp(writer, "flusher") == 0 || strcmp(writer, "held") == 0 || strcmp(writer, "sync") == 0)
        err = fsync(dir);
    printf("fat-refused: %s: %d\n", rc.name, err);
    CHECK(err == -EIO && fsync(dir) == 0);
    return dir_case_check(rc, false);
}

// The root has no free entry and the volume one free cluster: the mkdir
// takes the cluster, zeroes it in memory (dirty with the table) and fails
// for want of an entry, freeing it.  Write-back's write of the cluster's
// first blocks, after both copies of the table block, is refused.  F.TXT
// in S then takes the cluster, and sync(2) writes its data: the refused
// blocks, stale now, must not follow it onto the disk.
int stale_case_run(const refused_case& rc)
{
    char f[40];
    snprintf(f, sizeof f, "/mnt/S/F%d.TXT", rc.seed);
    sys(NR_SYNC);
    printf("fat-refused: %s arms\n", rc.name);
    drain();
    int err = mkdir(rc.dir);
    CHECK(wait_for_writeback(rc.name) == 0);
    int fd = open(f, O_RDWR | O_CREAT | O_TRUNC, 0644);
    CHECK(fd >= 0 && write_pattern(fd, 0, 2048, rc.seed) == 2048 && close(fd) == 0);
    sys(NR_SYNC);
    settle();
    printf("fat-refused: %s: %d\n", rc.name, err);
    CHECK(err == -ENOSPC && file_matches(f, 2048, rc.seed));
    return 0;
}

int stale_case_check(const refused_case& rc)
{
    char f[40];
    snprintf(f, sizeof f, "/mnt/S/F%d.TXT", rc.seed);
    CHECK(file_matches(f, 2048, rc.seed) && open(rc.dir, O_RDONLY) == -ENOENT);
    printf("fat-rw: file %s 2048 %d 2048\n", f + 4, rc.seed);
    return 0;
}

// Writes and fsyncs a file until the power fails.
[[noreturn]] void write_until_cut(const char* path, int seed)
{
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    for (;;)
        if (fd < 0 || write_pattern(fd, 0, 3000, seed) != 3000 || fsync(fd) != 0)
            exit_(1);
}

// B.TXT (30000 bytes) renamed over A.TXT (20000 bytes), in one directory
// (-same) or from the case's directory into its d (-other), both written
// and fsync'd with their directories, then sync(2); the host cuts the
// power at a write command from "arms" on.  "sync": the other CPU runs
// sync(2) in a loop meanwhile, dirtying B.TXT's times; "dirty": 5000 bytes
// are appended to B.TXT after its fsync; "new": there is no A.TXT, and the
// new name goes into another block (into d, or, in one directory, behind
// 13 empty files that fill B.TXT's block), and the directory the file left
// is fsync'd right after the rename, before the one it went to.  Once the
// rename returns, a file is written and fsync'd again and again until the
// power fails.  Whatever the cut, the disk must name B.TXT's clusters: as
// B.TXT, as A.TXT, or both (which fsck.fat -a mends); after the rename
// returned, as A.TXT alone.  "dirs": A.TXT (if not "new") an empty
// directory and B.TXT a directory holding IN.TXT (30000 bytes), moved into
// d: its ".." must name a parent the disk names it in.
// "umount": the host refuses the flush after the old entry's removal and
// every write from the undo's on, for good; the rename fails, memory holds
// the old names, A.TXT's fsync fails (its entry waits for B.TXT's), and
// the load goes on to the unmount, which gives up on the undo.
// "readonly": the host refuses every flush from the one after the old
// entry's removal on, so that the undo's old entry never leaves the disk's
// cache for sure; the volume is remounted read-only before the unmount.
// "entry": the host refuses the flush after the old entry's removal, then
// the undo's write of A.TXT's own entry (its write of the old entry
// goes through); the rename fails, A.TXT's fsync right after it succeeds,
// and the power fails at the next write: the disk must hold A.TXT's own
// entry.
int mvcut_case_run(const refused_case& rc)
{
    bool other = strcmp(rc.src, rc.dst) != 0;
    CHECK(mkdir(rc.dir) == 0 && (!other || mkdir(rc.dst) == 0));
    case_fds fds;
    int root = fds.open_("/mnt", O_RDONLY | O_DIRECTORY), src = fds.open_(rc.src, O_RDONLY | O_DIRECTORY),
        dst = fds.open_(rc.dst, O_RDONLY | O_DIRECTORY);
    CHECK(root >= 0 && src >= 0 && dst >= 0 && fsync(root) == 0);
    int fa = -1;
    auto make_a = [&] {
        if (!rc.fresh && rc.dirs) {
            CHECK(mkdir(rc.a) == 0);
        } else if (!rc.fresh) {
            fa = fds.open_(rc.a, O_RDWR | O_CREAT | O_TRUNC);
            CHECK(fa >= 0 && write_pattern(fa, 0, 20000, rc.seed) == 20000 && fsync(fa) == 0);
        }
        return 0;
    };
    if (int e = rc.first ? 0 : make_a())
        return e;
    int fb = -1;
    if (rc.dirs) {
        char in[80];
        snprintf(in, sizeof in, "%s/IN.TXT", rc.b);
        CHECK(mkdir(rc.b) == 0);
        int fi = open(in, O_RDWR | O_CREAT | O_TRUNC, 0644), b = open(rc.b, O_RDONLY | O_DIRECTORY, 0);
        CHECK(fi >= 0 && b >= 0 && write_pattern(fi, 0, 30000, rc.seed + 1) == 30000 && fsync(fi) == 0);
        CHECK(fsync(b) == 0 && close(fi) == 0 && close(b) == 0);
    } else {
        fb = fds.open_(rc.b, O_RDWR | O_CREAT | O_TRUNC);
        CHECK(fb >= 0 && write_pattern(fb, 0, 30000, rc.seed + 1) == 30000 && fsync(fb) == 0);
    }
    if (int e = rc.first ? make_a() : 0)
        return e;
    for (int k = 0; k < 13 && rc.fresh && !other; k++) {
        char path[64];
        snprintf(path, sizeof path, "%s/F%02d.TXT", rc.dir, k);
        CHECK(put_file(path, ""));
    }
    CHECK(fsync(src) == 0 && fsync(dst) == 0);
    sys(NR_SYNC);
    CHECK(!rc.dirty || write_pattern(fb, 30000, 35000, rc.seed + 1) == 5000);
    uthread::thread t;
    CHECK(!rc.sync || uthread::spawn(&t, sync_loop, const_cast<char*>(rc.b)) > 0);
    printf("fat-refused: %s arms\n", rc.name);
    drain();
    int err = rename(rc.b, rc.a);
    // At once, before write-back could write A.TXT's entry.
    int a_synced = rc.entry ? fsync(fa) : 0;
    if (rc.fresh && !err) {
        err = fsync(src);
        if (!err)
            err = fsync(dst);
    }
    if (err)
        settle();
    printf("fat-refused: %s: %d\n", rc.name, err);
    drain();
    if (rc.umount || rc.readonly) {
        CHECK(err == -EIO && file_matches(rc.a, 20000, rc.seed) && file_matches(rc.b, 30000, rc.seed + 1));
        CHECK(fsync(fa) == -EIO);
        if (!rc.readonly)
            return 0;
        fds.close_all();
        err = mount("/dev/sda1", "/mnt", "vfat", MS_REMOUNT | MS_RDONLY);
        settle();
        printf("fat-refused: %s: read-only %d\n", rc.name, err);
        drain();
        CHECK(err == 0 && file_matches(rc.a, 20000, rc.seed) && file_matches(rc.b, 30000, rc.seed + 1));
        return 0;
    }
    if (rc.entry) {
        CHECK(err == -EIO && a_synced == 0);
        CHECK(file_matches(rc.a, 20000, rc.seed) && file_matches(rc.b, 30000, rc.seed + 1));
        printf("fat-refused: %s: A synced\n", rc.name);
        drain();
    }
    write_until_cut(rc.c, rc.seed + 2);
}

// After the unmount gave up: the disk names B.TXT's clusters as A.TXT
// (and as B.TXT too, had the disk not taken its removal).
int mvcut_case_check(const refused_case& rc)
{
    CHECK(file_matches(rc.a, 30000, rc.seed + 1));
    printf("fat-rw: file %s 30000 %d 30000\n", rc.a + 4, rc.seed + 1);
    return 0;
}

// umount-cut: on a volume found dirty at the mount (the host set its bit),
// F.TXT written and synced in the case's directory, then unlinked; the
// host refuses the unmount's first cache flush, so that the freeing of
// F.TXT's clusters, waiting for its removal, is left to the end of the
// unmount.  Mounted again, a file is written until the power fails (the
// cache lost): the disk must hold the free, which the unmount wrote and
// flushed.
int umount_cut_case_run(const refused_case& rc)
{
    char f[64];
    snprintf(f, sizeof f, "%s/F.TXT", rc.dir);
    CHECK(mkdir(rc.dir) == 0);
    int d = open(rc.dir, O_RDONLY | O_DIRECTORY), fd = open(f, O_RDWR | O_CREAT | O_TRUNC, 0644);
    CHECK(d >= 0 && fd >= 0 && write_pattern(fd, 0, 3000, rc.seed) == 3000 && fsync(fd) == 0 && close(fd) == 0);
    CHECK(fsync(d) == 0 && close(d) == 0);
    sys(NR_SYNC);
    printf("fat-refused: %s arms\n", rc.name);
    drain();
    CHECK(unlink(f) == 0 && umount("/mnt") == 0);
    settle();
    CHECK(mount("/dev/sda1", "/mnt", "vfat") == 0);
    printf("fat-refused: %s: cut now\n", rc.name);
    drain();
    write_until_cut(rc.c, rc.seed + 2);
}

// unread-*: a directory the host made with 12 empty short names, the long
// name "alongfilename-x.txt" whose slots end its first block and whose
// short entry starts the next, and 8 more files, whose second block the
// disk cannot read (for a while, or for good).  C.TXT is made there: past
// the block it cannot go (-EIO), and nothing it did not see may change,
// the long name's slots in front of the block least of all.
// unread-root: the host made unread-root/inner in the root's first block
// and 20 files after them, the second block the disk cannot read: inner
// is looked up as on any volume.
int unread_case_run(const refused_case& rc)
{
    if (!strcmp(rc.name, "unread-root")) {
        stat64 st;
        int err = stat("/mnt/unread-root/inner", &st);
        printf("fat-refused: %s: inner %d\n", rc.name, err);
        CHECK(err == 0 && (st.st_mode & 0170000) == 0040000);
        // A removal there cannot finish its check: it is refused, and
        // the volume stays writable.
        err = rmdir("/mnt/unread-root/inner");
        printf("fat-refused: %s: rmdir inner %d\n", rc.name, err);
        CHECK(err == -EIO);
        int fd = open("/mnt/unread-root/after", O_RDWR | O_CREAT | O_EXCL, 0644);
        CHECK(fd >= 0 && close(fd) == 0);
        return 0;
    }
    int fd = open(rc.c, O_RDWR | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) {
        CHECK(write_pattern(fd, 0, 2000, rc.seed) == 2000 && fsync(fd) == 0 && close(fd) == 0);
        int d = open(rc.dir, O_RDONLY | O_DIRECTORY);
        CHECK(d >= 0 && fsync(d) == 0 && close(d) == 0);
    }
    settle();
    printf("fat-refused: %s: made %d\n", rc.name, fd < 0 ? fd : 0);
    CHECK(fd >= 0 || fd == -EIO);
    return 0;
}

int unread_case_check(const refused_case& rc)
{
    stat64 st;
    bool made = stat(rc.c, &st) == 0;
    CHECK(!made || file_matches(rc.c, 2000, rc.seed));
    settle();
    if (made)
        printf("fat-rw: file %s 2000 %d 2000\n", rc.c + 4, rc.seed);
    return 0;
}

// orphan-*: a long name whose two slots end a directory block and whose
// short entry starts the next: the file "alongfilename-x.txt" after 13
// short names in the root (-root) or after 12 in a directory of its own
// (-sub), or the directory "alongdirname-xy" there (-rmdir).  Its removal
// writes the short entry's block and flushes it before the slots go; the
// host cuts the power at the next write, leaving the slots live in front
// of a deleted short entry.  Booted again on that disk (or on one the host
// left so, as a camera or a DOS program does), the load makes the removed
// name's alias (ALONGF~1.TXT, or the directory ALONGD~1), which takes the
// freed short entry: it must show under its own name, not the removed
// long one.
int orphan_case_run(const refused_case& rc)
{
    char path[64];
    bool dir = strcmp(rc.op(), "rmdir") == 0, root = strcmp(rc.op(), "root") == 0;
    snprintf(path, sizeof path, "%s/F00.TXT", rc.dir);
    stat64 st;
    if (stat(path, &st) == 0) {
        // After the cut: the alias.
        printf("fat-refused: %s: making\n", rc.name);
        drain();
        if (dir) {
            CHECK(mkdir(rc.a) == 0);
        } else {
            int fd = open(rc.a, O_RDWR | O_CREAT | O_EXCL, 0644);
            CHECK(fd >= 0 && write_pattern(fd, 0, 2000, rc.seed + 1) == 2000 && fsync(fd) == 0 && close(fd) == 0);
        }
        int d = open(rc.dir, O_RDONLY | O_DIRECTORY);
        CHECK(d >= 0 && fsync(d) == 0 && close(d) == 0);
        printf("fat-refused: %s: made\n", rc.name);
        return 0;
    }
    CHECK(root || mkdir(rc.dir) == 0);
    int r = open("/mnt", O_RDONLY | O_DIRECTORY), d = open(rc.dir, O_RDONLY | O_DIRECTORY);
    CHECK(r >= 0 && d >= 0);
    for (int k = 0; k < (root ? 13 : 12); k++) {
        snprintf(path, sizeof path, "%s/F%02d.TXT", rc.dir, k);
        CHECK(put_file(path, ""));
    }
    if (dir) {
        CHECK(mkdir(rc.b) == 0);
    } else {
        CHECK(put_file(rc.b, ""));
    }
    CHECK(fsync(d) == 0 && fsync(r) == 0);
    sys(NR_SYNC);
    printf("fat-refused: %s arms\n", rc.name);
    drain();
    int err = dir ? rmdir(rc.b) : unlink(rc.b);
    printf("fat-refused: %s: %d\n", rc.name, err);
    drain();
    write_until_cut(rc.c, rc.seed + 2);
}

// The alias under its own name, the removed long name gone.
int orphan_case_check(const refused_case& rc, bool announce)
{
    bool dir = strcmp(rc.op(), "rmdir") == 0;
    size_t at = strlen(rc.dir) + 1;
    CHECK(listed(rc.dir, rc.a + at) && !listed(rc.dir, rc.b + at) && open(rc.b, O_RDONLY) == -ENOENT);
    CHECK(dir || file_matches(rc.a, 2000, rc.seed + 1));
    if (announce && !dir)
        printf("fat-rw: file %s 2000 %d 2000\n", rc.a + 4, rc.seed + 1);
    return 0;
}

// ro-remount: F.TXT written and synced in the case's directory, then
// unlinked; the host refuses every write from "arms" on, so that
// write-back's write of the directory's block fails, and the volume is
// made read-only with mount -o remount,ro (its own write of the block
// fails too).  A look-up and a listing then read the block, sync(2) and
// write-back run: none may write (the host finds no refused write between
// "read-only" and "done"), and the volume still shows the removal.  After
// the remount the disk's F.TXT is back, its removal never written.
int ro_case_run(const refused_case& rc)
{
    char f[64];
    snprintf(f, sizeof f, "%s/F.TXT", rc.dir);
    CHECK(mkdir(rc.dir) == 0);
    int d = open(rc.dir, O_RDONLY | O_DIRECTORY), fd = open(f, O_RDWR | O_CREAT | O_TRUNC, 0644);
    CHECK(d >= 0 && fd >= 0 && write_pattern(fd, 0, 20000, rc.seed) == 20000 && fsync(fd) == 0 && close(fd) == 0);
    CHECK(fsync(d) == 0 && close(d) == 0);
    sys(NR_SYNC);
    printf("fat-refused: %s arms\n", rc.name);
    drain();
    CHECK(unlink(f) == 0);
    CHECK(wait_for_writeback(rc.name) == 0);
    int err = mount("/dev/sda1", "/mnt", "vfat", MS_REMOUNT | MS_RDONLY);
    settle();
    printf("fat-refused: %s: read-only %d\n", rc.name, err);
    drain();
    CHECK(err == 0 && open(f, O_RDONLY) == -ENOENT && !listed(rc.dir, "F.TXT"));
    sys(NR_SYNC);
    CHECK(wait_for_writeback(rc.name) == 0);
    printf("fat-refused: %s: done\n", rc.name);
    return 0;
}

int ro_case_check(const refused_case& rc)
{
    char f[64];
    snprintf(f, sizeof f, "%s/F.TXT", rc.dir);
    CHECK(file_matches(f, 20000, rc.seed));
    printf("fat-rw: file %s 20000 %d 20000\n", f + 4, rc.seed);
    return 0;
}

// Failed writes no call made: fsinfo-sync (FAT32): A.TXT grown and
// fsync'd, all else synced, then sync(2), whose write of FSINFO (the free
// count) the host refuses: A.TXT's next fsync must report it, once.
// umount-root: G.TXT made in the root without fsync, then the unmount,
// whose writes the host refuses: it must say so, and leave the volume
// marked not properly unmounted, which the next mount says.
int unreported_case_run(const refused_case& rc)
{
    char a[64];
    snprintf(a, sizeof a, "%s/A.TXT", rc.dir);
    if (!strcmp(rc.name, "umount-root")) {
        CHECK(put_file("/mnt/G.TXT", ""));
        printf("fat-refused: %s arms\n", rc.name);
        drain();
        CHECK(umount("/mnt") == 0);
        settle();
        CHECK(mount("/dev/sda1", "/mnt", "vfat") == 0);
        settle();
        printf("fat-refused: %s: remounted\n", rc.name);
        return 0;
    }
    CHECK(mkdir(rc.dir) == 0);
    case_fds fds;
    int d = fds.open_(rc.dir, O_RDONLY | O_DIRECTORY), fa = fds.open_(a, O_RDWR | O_CREAT | O_TRUNC);
    CHECK(d >= 0 && fa >= 0 && write_pattern(fa, 0, 3000, rc.seed) == 3000 && fsync(fa) == 0 && fsync(d) == 0);
    sys(NR_SYNC);
    // The free count changes; nothing else waits for sync(2).
    CHECK(write_pattern(fa, 3000, 4000, rc.seed) == 1000 && fsync(fa) == 0);
    printf("fat-refused: %s arms\n", rc.name);
    drain();
    sys(NR_SYNC);
    CHECK(write_pattern(fa, 3000, 5000, rc.seed) == 2000);
    int err = fsync(fa);
    settle();
    printf("fat-refused: %s: %d\n", rc.name, err);
    CHECK(err == -EIO && fsync(fa) == 0 && file_matches(a, 5000, rc.seed));
    return 0;
}

int unreported_case_check(const refused_case& rc)
{
    char a[64];
    snprintf(a, sizeof a, "%s/A.TXT", rc.dir);
    if (!strcmp(rc.name, "umount-root"))
        return 0;
    CHECK(file_matches(a, 5000, rc.seed));
    printf("fat-rw: file %s 5000 %d 5000\n", a + 4, rc.seed);
    return 0;
}

int run_case(const refused_case& rc)
{
    return rc.cuts_rename() ? mvcut_case_run(rc)
           : rc.cuts_umount() ? umount_cut_case_run(rc)
           : rc.unread() ? unread_case_run(rc)
           : rc.read_only() ? ro_case_run(rc)
           : rc.unreported() ? unreported_case_run(rc)
           : rc.orphans() ? (orphan_case_run(rc) == 0 && orphan_case_check(rc, false) == 0 ? 0 : 1)
           : rc.stale() ? stale_case_run(rc)
           : rc.frees_table() ? table_case_run(rc)
           : rc.changes_dir() ? dir_case_run(rc)
           : rc.allocates() ? alloc_case_run(rc)
           : rc.creates()   ? create_case_run(rc)
           : rc.removes()   ? slots_case_run(rc)
                            : rename_case_run(rc);
}

int check_case(const refused_case& rc)
{
    return rc.orphans() ? orphan_case_check(rc, true)
           : rc.cuts_rename() ? mvcut_case_check(rc)
           : rc.unread() ? unread_case_check(rc)
           : rc.read_only() ? ro_case_check(rc)
           : rc.unreported() ? unreported_case_check(rc)
           : rc.stale() ? stale_case_check(rc)
           : rc.frees_table() ? table_case_check(rc)
           : rc.changes_dir() ? dir_case_check(rc, true)
           : rc.allocates() ? alloc_case_check(rc)
           : rc.creates()   ? create_case_check(rc)
           : rc.removes()   ? slots_case_announce(rc)
                            : rename_case_check(rc);
}

int refused_load()
{
    static char text[512];
    static refused_case cases[24];
    CHECK(wait_for_disk("/dev/sda1") == 0);
    CHECK(mount("/dev/sda1", "/mnt", "vfat") == 0);
    CHECK(slurp("/mnt/CASES.TXT", text, sizeof text) > 0);
    int n = 0;
    for (char* line = text; *line && n < 24; n++) {
        char* end = strchr(line, '\n');
        CHECK(end);
        *end = 0;
        char* space = strchr(line, ' ');
        int len = space ? (int)(space - line) : (int)(end - line);
        CHECK(len < (int)sizeof cases[n].name);
        cases[n].set(line, len, n);
        cases[n].set_words(space ? space + 1 : "");
        line = end + 1;
    }
    int failed = 0;
    for (int k = 0; k < n; k++) {
        if (run_case(cases[k]) != 0) {
            printf("fat-refused: %s FAILED before the remount\n", cases[k].name);
            failed++;
        }
    }
    // The disk's errors at the unmounts are reported after them, before
    // the lines that follow.
    CHECK(umount("/mnt") == 0 && mount("/dev/sda1", "/mnt", "vfat") == 0);
    settle();
    for (int k = 0; k < n; k++) {
        if (check_case(cases[k]) != 0) {
            printf("fat-refused: %s FAILED after the remount\n", cases[k].name);
            failed++;
        }
    }
    // Writes refused for good may leave the error handler resetting the
    // link for a while.
    CHECK(umount("/mnt") == 0);
    settle(1000);
    CHECK(failed == 0);
    return 0;
}

// ---- fat-long-cut: a long name into a new cluster, then a power cut ----

// FAT32 with clusters of one block: first.txt leaves 14 free entries in
// the root's only cluster, so the 20 entries of a 236-character name run
// into a new one.  Only the file is fsync'd; the host cuts the power at
// the next write command and lists the root with mtools.
int long_cut_load()
{
    static char path[300];
    CHECK(wait_for_disk("/dev/sda1") == 0);
    CHECK(mount("/dev/sda1", "/mnt", "vfat") == 0);
    int dir = open("/mnt", O_RDONLY | O_DIRECTORY);
    int fd = open("/mnt/first.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    CHECK(dir >= 0 && fd >= 0 && write(fd, "before\n", 7) == 7 && fsync(fd) == 0 && close(fd) == 0);
    CHECK(fsync(dir) == 0);
    int len = snprintf(path, sizeof path, "/mnt/");
    for (int k = 0; k < 232; k++)
        path[len++] = (char)('a' + k % 26);
    memcpy(path + len, ".bin", 5);
    fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    CHECK(fd >= 0 && write_pattern(fd, 0, 5000, 44) == 5000 && fsync(fd) == 0 && close(fd) == 0);
    printf("fat-long-cut: synced\n");
    drain();
    for (int n = 0;; n++) {
        snprintf(path, sizeof path, "/mnt/after-%d", n);
        fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
        CHECK(fd >= 0 && write_pattern(fd, 0, 3000, 45) == 3000 && fsync(fd) == 0 && close(fd) == 0);
    }
}

// ---- fat-sync-race: write-back while renames replace a file ----

// A long-named file in the root, written and fsync'd, renamed over d/A.TXT
// 24 times while the other CPU syncs.  The host may refuse flushes in one
// round and cut the power at a write after them: the rename fails, and
// whatever of it and its undo the disk keeps, the moved file stays under a
// name (both names at worst, which fsck.fat -a mends).
int sync_race_load()
{
    CHECK(wait_for_disk("/dev/sda1") == 0);
    CHECK(mount("/dev/sda1", "/mnt", "vfat") == 0);
    CHECK(mkdir("/mnt/d") == 0);
    int root = open("/mnt", O_RDONLY | O_DIRECTORY), d = open("/mnt/d", O_RDONLY | O_DIRECTORY);
    int fa = open("/mnt/d/A.TXT", O_RDWR | O_CREAT | O_TRUNC, 0644);
    CHECK(root >= 0 && d >= 0 && fa >= 0 && write_pattern(fa, 0, 20000, 59) == 20000 && fsync(fa) == 0);
    CHECK(close(fa) == 0 && fsync(d) == 0 && fsync(root) == 0);
    uthread::thread t;
    CHECK(uthread::spawn(&t, sync_loop, const_cast<char*>("/mnt/the moved file.bin")) > 0);
    int renamed = 0;
    for (int k = 0; k < 24; k++) {
        int fd = open("/mnt/the moved file.bin", O_RDWR | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || write_pattern(fd, 0, 20000, 60 + k) != 20000 || fsync(fd) != 0 || close(fd) != 0)
            break;
        printf("fat-sync-race: round %d\n", k);
        drain();
        int err = rename("/mnt/the moved file.bin", "/mnt/d/A.TXT");
        printf("fat-sync-race: round %d: %d\n", k, err);
        if (err)
            break;
        renamed++;
    }
    sync_race_stop = 1;
    uthread::join(&t);
    CHECK(renamed == 24 && file_matches("/mnt/d/A.TXT", 20000, 83));
    CHECK(open("/mnt/the moved file.bin", O_RDONLY) == -ENOENT);
    CHECK(fsync(d) == 0 && fsync(root) == 0 && close(d) == 0 && close(root) == 0 && umount("/mnt") == 0);
    printf("fat-rw: file /d/A.TXT 20000 83 20000\n");
    return 0;
}

// ---- fat-sync-evict: files removed while sync(2) runs in a loop ----

constexpr int EVICT_ROUNDS = 8, EVICT_FILES = 24, EVICT_SIZE = 16384;
volatile int evict_remover_done, evict_writer_stop, evict_writer_failed;
int evict_fd, evict_removed;

// Removes the round's empty files newest first: each is in turn the one
// after the written file on the volume's list of inodes, which sync(2)
// walks from the newest while it waits for that file's data.
int evict_remover(void*)
{
    char path[16];
    for (int k = EVICT_FILES - 1; k >= 0; k--) {
        snprintf(path, sizeof path, "/mnt/f%d", k);
        if (unlink(path) != 0)
            break;
        evict_removed++;
    }
    evict_remover_done = 1;
    return 0;
}

// Keeps the written file's data in flight, so that sync(2) waits on it.
int evict_writer(void*)
{
    static char buf[EVICT_SIZE];
    for (int n = 0; !evict_writer_stop; n++) {
        memset(buf, n, sizeof buf);
        if (lseek(evict_fd, 0) != 0 || write(evict_fd, buf, sizeof buf) != (long)sizeof buf || fsync(evict_fd) != 0) {
            evict_writer_failed = 1;
            break;
        }
    }
    return 0;
}

// Rounds of empty files, then a written one, then the empty ones removed
// while the written one is rewritten and fsync'd and this CPU calls
// sync(2) again and again: every sync must end.
int sync_evict_load()
{
    CHECK(wait_for_disk("/dev/sda1") == 0);
    CHECK(mount("/dev/sda1", "/mnt", "vfat") == 0);
    char path[16];
    for (int r = 0; r < EVICT_ROUNDS; r++) {
        for (int k = 0; k < EVICT_FILES; k++) {
            snprintf(path, sizeof path, "/mnt/f%d", k);
            int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
            CHECK(fd >= 0 && close(fd) == 0);
        }
        snprintf(path, sizeof path, "/mnt/p%d", r);
        evict_fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
        CHECK(evict_fd >= 0);
        sys(NR_SYNC);
        evict_removed = 0;
        evict_remover_done = 0;
        evict_writer_stop = 0;
        uthread::thread remover, writer;
        CHECK(uthread::spawn(&writer, evict_writer, nullptr) > 0);
        CHECK(uthread::spawn(&remover, evict_remover, nullptr) > 0);
        int syncs = 0;
        for (; !evict_remover_done; syncs++)
            sys(NR_SYNC);
        uthread::join(&remover);
        evict_writer_stop = 1;
        uthread::join(&writer);
        printf("fat-sync-evict: round %d: %d syncs\n", r, syncs);
        CHECK(evict_removed == EVICT_FILES && !evict_writer_failed && close(evict_fd) == 0);
    }
    CHECK(umount("/mnt") == 0);
    return 0;
}
// ---- fat-fuzz: a damaged volume ----

int walked_files, walked_dirs, walk_errors, walks_cut;

// Walks the tree to depth 8: the volumes are shallower, so a walk cut there
// went round a loop that the kernel let through.
void walk(const char* dir, int depth)
{
    static char buf[4096];
    if (depth > 8) {
        walks_cut++;
        return;
    }
    int fd = open(dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        walk_errors++;
        return;
    }
    walked_dirs++;
    // Names are collected first: the recursion reuses the buffer.
    char names[16][64];
    bool is_dir[16];
    int count = 0;
    for (int rounds = 0; rounds < 10000; rounds++) {
        int n = sys(NR_GETDENTS64, fd, (long)buf, sizeof buf);
        if (n <= 0) {
            if (n < 0)
                walk_errors++;
            break;
        }
        for (int off = 0; off < n; off += *(unsigned short*)(buf + off + 16)) {
            const char* name = buf + off + 19;
            // A damaged name with a slash in it names no entry in a path.
            if (!strcmp(name, ".") || !strcmp(name, "..") || strchr(name, '/') || strlen(name) >= 48 || count == 16)
                continue;
            memcpy(names[count], name, strlen(name) + 1);
            is_dir[count] = buf[off + 18] == 4;
            count++;
        }
    }
    close(fd);
    for (int k = 0; k < count; k++) {
        char path[160];
        snprintf(path, sizeof path, "%s/%s", dir, names[k]);
        if (is_dir[k]) {
            walk(path, depth + 1);
            continue;
        }
        stat64 st;
        if (stat(path, &st) != 0) {
            walk_errors++;
            continue;
        }
        int f = open(path, O_RDONLY);
        if (f < 0) {
            walk_errors++;
            continue;
        }
        walked_files++;
        for (int rounds = 0; rounds < 4096 && read(f, buf, sizeof buf) > 0; rounds++) {
        }
        close(f);
    }
}

// rm -rf: every name below path removed, directories emptied first (to
// depth 8); the failures counted.
int rm_tree(const char* path, int depth = 0)
{
    constexpr long NR_UNLINK = 4010, NR_RMDIR = 4040;
    int fd = open(path, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return sys(NR_UNLINK, (long)path) != 0;
    char names[32][64];
    bool is_dir[32];
    int count = 0, failed = 0;
    static char buf[2048];
    for (int n; (n = sys(NR_GETDENTS64, fd, (long)buf, sizeof buf)) > 0;)
        for (int off = 0; off < n; off += *(unsigned short*)(buf + off + 16)) {
            const char* name = buf + off + 19;
            if (!strcmp(name, ".") || !strcmp(name, "..") || strchr(name, '/') || strlen(name) >= 64 || count == 32)
                continue;
            memcpy(names[count], name, strlen(name) + 1);
            is_dir[count++] = buf[off + 18] == 4;
        }
    close(fd);
    for (int k = 0; k < count; k++) {
        char sub[300];
        snprintf(sub, sizeof sub, "%s/%s", path, names[k]);
        failed += is_dir[k] && depth < 8 ? rm_tree(sub, depth + 1) : sys(NR_UNLINK, (long)sub) != 0;
    }
    return failed + (sys(NR_RMDIR, (long)path) != 0);
}

int fuzz_load()
{
    CHECK(wait_for_disk("/dev/sda1") == 0);
    int err = mount("/dev/sda1", "/mnt", "vfat");
    if (err) {
        printf("fat-fuzz: mount refused (%d)\n", err);
        printf("fat-fuzz: done\n");
        return 0;
    }
    // A volume whose damage lies in dir1 alone (its chains run into
    // others', or it holds copies of others' entries) loses dir1, right
    // after the mount when RMFIRST is there, else after the walk and the
    // changes: nothing outside it may change.
    stat64 rmfirst;
    bool remove_first = stat("/mnt/RMFIRST", &rmfirst) == 0;
    if (remove_first)
        printf("fat-fuzz: rm -rf dir1 first: %d\n", rm_tree("/mnt/dir1"));
    walk("/mnt", 0);
    // Changes; any of them may fail on a damaged volume.
    int fd = open("/mnt/fuzz new file.txt", O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        write_pattern(fd, 0, 40000, 1);
        ftruncate(fd, 7000);
        fsync(fd);
        close(fd);
    }
    mkdir("/mnt/fuzzdir");
    rename("/mnt/fuzz new file.txt", "/mnt/fuzzdir/renamed.txt");
    rename("/mnt/small", "/mnt/fuzzdir/small");
    unlink("/mnt/medium");
    static u32 sfs[24];   // the 96-byte statfs64 record
    sys(NR_STATFS64, (long)"/mnt", sizeof sfs, (long)sfs);
    if (!remove_first)
        printf("fat-fuzz: rm -rf dir1: %d\n", rm_tree("/mnt/dir1"));
    walk("/mnt", 0);
    int um = umount("/mnt");
    err = mount("/dev/sda1", "/mnt", "vfat", MS_RDONLY);
    if (!err) {
        walk("/mnt", 0);
        umount("/mnt");
    }
    printf("fat-fuzz: walked %d directories (%d cut at depth 8), %d files, %d errors; unmount %d, read-only mount %d\n",
           walked_dirs, walks_cut, walked_files, walk_errors, um, err);
    printf("fat-fuzz: done\n");
    return 0;
}

// ---- Loop images: names, options, attributes, errors ----

int attach(int n, const char* image, char* dev, int size)
{
    snprintf(dev, size, "/dev/loop%d", n);
    int bfd = open(image, O_RDWR);
    int fd = open(dev, O_RDWR);
    if (bfd < 0 || fd < 0)
        return -1;
    int err = ioctl(fd, LOOP_SET_FD, (void*)(long)bfd);
    close(bfd);
    close(fd);
    return err;
}

void detach(const char* dev)
{
    int fd = open(dev, O_RDWR);
    ioctl(fd, LOOP_CLR_FD, nullptr);
    close(fd);
}

struct fat_dirent {
    u32 d_ino;
    u32 d_off;
    unsigned short d_reclen;
    char d_name[256];
};
static_assert(sizeof(fat_dirent) == 268);

// The short name of an entry of /mnt through the directory ioctl, or ""
// when the entry is not found.
bool short_name_of(const char* dir, const char* long_name, char* out)
{
    static fat_dirent d[2];
    int fd = open(dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return false;
    bool found = false;
    for (int guard = 0; guard < 10000 && !found; guard++) {
        int r = ioctl(fd, VFAT_IOCTL_READDIR_BOTH, d);
        if (r <= 0)
            break;
        const char* lname = d[1].d_reclen ? d[1].d_name : d[0].d_name;
        if (!strcmp(lname, long_name)) {
            memcpy(out, d[0].d_name, d[0].d_reclen + 1);
            found = true;
        }
    }
    close(fd);
    return found;
}

int vfat_aliases()
{
    char dev[32], alias[300];
    CHECK(attach(0, "/images/fat12.img", dev, sizeof dev) == 0);
    CHECK(mount(dev, "/mnt", "vfat", 0, "shortname=winnt") == 0);
    // An 8.3 name is one short entry; the winnt case flags keep a uniformly
    // lower-cased name without slots; a mixed name gets slots.
    CHECK(put_file("/mnt/README.TXT", "r") && short_name_of("/mnt", "README.TXT", alias) && !strcmp(alias, "README.TXT"));
    CHECK(put_file("/mnt/lower.txt", "l") && short_name_of("/mnt", "lower.txt", alias) && !strcmp(alias, "lower.txt"));
    CHECK(put_file("/mnt/ReadMe.md", "m") && short_name_of("/mnt", "ReadMe.md", alias) && !strcmp(alias, "README.MD"));
    CHECK(put_file("/mnt/a+b.txt", "ab") && short_name_of("/mnt", "a+b.txt", alias) && !strcmp(alias, "A_B~1.TXT"));
    // DEL is no byte of a short name (fsck.fat renames one that holds it).
    CHECK(put_file("/mnt/a\177b", "del") && short_name_of("/mnt", "a\177b", alias) && !strcmp(alias, "A_B~1"));
    CHECK(put_file("/mnt/...test", "dots") && short_name_of("/mnt", "...test", alias) && !strcmp(alias, "TEST~1"));
    // Numeric tails ~1 to ~9, then the hashed form.
    char name[64];
    for (int n = 1; n <= 10; n++) {
        snprintf(name, sizeof name, "/mnt/verylongname%d.txt", n);
        CHECK(put_file(name, "v"));
        CHECK(short_name_of("/mnt", name + 5, alias));
        if (n < 10) {
            char want[16];
            snprintf(want, sizeof want, "VERYLO~%d.TXT", n);
            CHECK(!strcmp(alias, want));
        } else {
            // Two base bytes, four hexadecimal digits, "~" and a digit.
            CHECK(strlen(alias) == 12 && alias[0] == 'V' && alias[1] == 'E' && alias[6] == '~' &&
                  !strcmp(alias + 8, ".TXT"));
        }
    }
    // Names of 255 characters are taken, 256 are too long.
    static char longname[300];
    memcpy(longname, "/mnt/", 5);
    for (int k = 0; k < 256; k++)
        longname[5 + k] = 'a' + k % 26;
    longname[5 + 255] = 0;
    CHECK(put_file(longname, "255") && file_is(longname, "255"));
    longname[5 + 255] = 'x';
    longname[5 + 256] = 0;
    CHECK(open(longname, O_RDWR | O_CREAT, 0644) == -ENAMETOOLONG);
    // Case-blind lookups, and the same name with trailing dots.
    CHECK(file_is("/mnt/readme.txt", "r") && file_is("/mnt/README.TXT...", "r"));
    CHECK(open("/mnt/Lower.TXT", O_RDWR | O_CREAT | O_EXCL, 0644) == -EEXIST);
    CHECK(umount("/mnt") == 0);

    // nonumtail takes the plain alias while it is free.
    CHECK(mount(dev, "/mnt", "vfat", 0, "nonumtail") == 0);
    CHECK(put_file("/mnt/anotherlongname.txt", "n") && short_name_of("/mnt", "anotherlongname.txt", alias) &&
          !strcmp(alias, "ANOTHERL.TXT"));
    CHECK(umount("/mnt") == 0);
    detach(dev);
    return 0;
}

int options_and_attributes()
{
    char dev[32];
    CHECK(attach(1, "/images/fat16.img", dev, sizeof dev) == 0);
    CHECK(mount(dev, "/mnt", "vfat", 0, "time_offset=721") == -EINVAL);
    CHECK(mount(dev, "/mnt", "vfat", 0, "uid=-1") == -EINVAL);
    CHECK(mount(dev, "/mnt", "vfat", 0, "no_such_option") == -EINVAL);
    CHECK(mount(dev, "/mnt", "vfat", 0, "iocharset=no-such-set") == -EINVAL);
    CHECK(mount(dev, "/mnt", "vfat", 0, "time_offset=720") == 0 && umount("/mnt") == 0);
    CHECK(mount(dev, "/mnt", "vfat", 0, "uid=5,gid=6,fmask=0022,dmask=0022,showexec,iocharset=utf8") == 0);
    static char mounts[2048];
    CHECK(slurp("/proc/mounts", mounts, sizeof mounts) > 0);
    const char* want = "vfat rw,relatime,uid=5,gid=6,fmask=0022,dmask=0022,codepage=437,"
                       "iocharset=utf8,shortname=mixed,showexec,errors=remount-ro";
    bool found = false;
    for (const char* p = mounts; *p && !found; p++)
        found = !memcmp(p, want, strlen(want));
    if (!found)
        printf("    /proc/mounts: %s", mounts);
    CHECK(found);

    // showexec: only programs are executable.
    stat64 st;
    CHECK(put_file("/mnt/A.TXT", "t") && put_file("/mnt/A.EXE", "x"));
    CHECK(stat("/mnt/A.TXT", &st) == 0 && (st.st_mode & 0777) == 0644);
    CHECK(stat("/mnt/A.EXE", &st) == 0 && (st.st_mode & 0777) == 0755);
    CHECK(stat("/mnt", &st) == 0 && st.st_uid == 5 && st.st_gid == 6 && (st.st_mode & 0777) == 0755);
    // chmod may only set or clear the read-only attribute; other modes are
    // ignored without an error; chown to another owner is refused.
    CHECK(chmod("/mnt/A.EXE", 0555) == 0 && stat("/mnt/A.EXE", &st) == 0 && (st.st_mode & 0777) == 0555);
    int fd = open("/mnt/A.EXE", O_RDONLY);
    u32 attr = 0;
    CHECK(fd >= 0 && ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &attr) == 0 && attr == 0x21 && close(fd) == 0);
    CHECK(chmod("/mnt/A.EXE", 0755) == 0 && stat("/mnt/A.EXE", &st) == 0 && (st.st_mode & 0777) == 0755);
    CHECK(chmod("/mnt/A.EXE", 0644) == 0 && stat("/mnt/A.EXE", &st) == 0 && (st.st_mode & 0777) == 0755);
    CHECK(sys(NR_CHOWN, (long)"/mnt/A.EXE", 7, -1) == -EPERM);
    // The root takes only the directory attribute.
    fd = open("/mnt", O_RDONLY | O_DIRECTORY);
    attr = 0x10;
    CHECK(fd >= 0 && ioctl(fd, FAT_IOCTL_SET_ATTRIBUTES, &attr) == 0);
    attr = 0x12;
    CHECK(ioctl(fd, FAT_IOCTL_SET_ATTRIBUTES, &attr) == -EINVAL);
    CHECK(ioctl(fd, 0x40047299, &attr) == -ENOTTY && close(fd) == 0);
    // statfs: the FAT magic, clusters as blocks, names of 255 x 6 bytes.
    static u32 sfs[24];   // the 96-byte statfs64 record
    CHECK(sys(NR_STATFS64, (long)"/mnt", sizeof sfs, (long)sfs) == 0);
    CHECK(sfs[0] == 0x4d44 && sfs[1] == 2048 && sfs[16] == 1530);
    CHECK(umount("/mnt") == 0);

    // quiet: the refused chown succeeds without a change.
    CHECK(mount(dev, "/mnt", "vfat", 0, "quiet") == 0);
    CHECK(sys(NR_CHOWN, (long)"/mnt/A.EXE", 7, -1) == 0);
    CHECK(stat("/mnt/A.EXE", &st) == 0 && st.st_uid == 0);
    // Read-only remounts keep the volume's state; writes are refused.
    CHECK(mount(dev, "/mnt", "vfat", MS_REMOUNT | MS_RDONLY) == 0 && open("/mnt/x", O_RDWR | O_CREAT, 0644) == -EROFS);
    CHECK(mount(dev, "/mnt", "vfat", MS_REMOUNT) == 0 && put_file("/mnt/x", "x"));
    CHECK(umount("/mnt") == 0);

    // Synchronous writes and directory updates, and flush on close.
    CHECK(mount(dev, "/mnt", "vfat", MS_SYNCHRONOUS | MS_DIRSYNC, "flush") == 0);
    CHECK(mkdir("/mnt/syncdir") == 0 && make_file("/mnt/syncdir/synced file.bin", 50000, 41));
    CHECK(rename("/mnt/syncdir/synced file.bin", "/mnt/synced.bin") == 0 && rmdir("/mnt/syncdir") == 0);
    fd = open("/mnt/synced.bin", O_RDWR);
    CHECK(fd >= 0 && ftruncate(fd, 3000) == 0 && close(fd) == 0);
    CHECK(umount("/mnt") == 0 && mount(dev, "/mnt", "vfat", MS_RDONLY) == 0);
    CHECK(file_matches("/mnt/synced.bin", 3000, 41) && unlink("/mnt/synced.bin") == -EROFS);
    CHECK(umount("/mnt") == 0);

    // The remaining options of either flavour as /proc/mounts shows them.
    CHECK(mount(dev, "/mnt", "vfat", 0, "umask=027,uni_xlate,tz=UTC,usefree,rodir,discard,nfs,errors=continue") == 0);
    CHECK(slurp("/proc/mounts", mounts, sizeof mounts) > 0);
    static const char* const shown[] = {",fmask=0027,dmask=0027,", ",usefree,nfs,", ",uni_xlate,", ",rodir,",
                                        ",tz=UTC,errors=continue,discard"};
    for (const char* opt : shown)
        CHECK(strstr(mounts, opt));
    CHECK(umount("/mnt") == 0);
    CHECK(mount(dev, "/mnt", "msdos", MS_RDONLY, "dots,nocase") == 0);
    CHECK(slurp("/proc/mounts", mounts, sizeof mounts) > 0 && strstr(mounts, ",dotsOK=yes,nocase,"));
    CHECK(umount("/mnt") == 0);
    detach(dev);
    return 0;
}

// fat-bad.img: /CHAIN.BIN's chain runs into a free cluster; the volume's
// dirty bit is set.
int error_reactions()
{
    char dev[32];
    CHECK(attach(2, "/images/fat-bad.img", dev, sizeof dev) == 0);
    CHECK(mount(dev, "/mnt", "vfat", 0, "errors=continue") == 0);
    static char buf[8192];
    int fd = open("/mnt/CHAIN.BIN", O_RDONLY);
    CHECK(fd >= 0);
    int n = read(fd, buf, sizeof buf);
    CHECK(n == -EIO || (n >= 0 && n < (int)sizeof buf));
    close(fd);
    CHECK(put_file("/mnt/still.txt", "writable"));
    CHECK(umount("/mnt") == 0);
    CHECK(mount(dev, "/mnt", "vfat") == 0);
    fd = open("/mnt/CHAIN.BIN", O_RDONLY);
    CHECK(fd >= 0);
    read(fd, buf, sizeof buf);
    close(fd);
    CHECK(open("/mnt/new.txt", O_RDWR | O_CREAT, 0644) == -EROFS);
    CHECK(umount("/mnt") == 0);
    // A mount that is refused names its reason.
    detach(dev);
    CHECK(attach(3, "/images/fat-badsec.img", dev, sizeof dev) == 0);
    CHECK(mount(dev, "/mnt", "vfat") == -EINVAL);
    detach(dev);
    return 0;
}

int msdos_names_loop()
{
    char dev[32], alias[300];
    CHECK(attach(4, "/images/fat12.img", dev, sizeof dev) == 0);
    CHECK(mount(dev, "/mnt", "msdos") == 0);
    // A first byte 0xE5 is stored as 0x05 and shown back as 0xE5.
    CHECK(put_file("/mnt/\xe5name.txt", "e5") && file_is("/mnt/\xe5NAME.TXT", "e5"));
    CHECK(listed("/mnt", "\xe5name.txt"));
    CHECK(umount("/mnt") == 0);
    // vfat shows it through code page 437 (0xE5 is U+03C3) in UTF-8.
    CHECK(mount(dev, "/mnt", "vfat", 0, "shortname=win95,utf8") == 0);
    CHECK(short_name_of("/mnt", "\xcf\x83NAME.TXT", alias) && !strcmp(alias, "\xcf\x83NAME.TXT"));
    // The ioctl that reads short names only.
    static fat_dirent d[2];
    int fd = open("/mnt", O_RDONLY | O_DIRECTORY);
    CHECK(fd >= 0 && ioctl(fd, VFAT_IOCTL_READDIR_SHORT, d) == 1 && d[0].d_reclen > 0 && d[1].d_reclen == 0);
    close(fd);
    CHECK(umount("/mnt") == 0);
    detach(dev);
    return 0;
}

// fat-names.img: "Sequence Too High.txt" has a first slot numbered 21, the
// slots of "Checksum Mismatch.txt" no longer match its short entry (now
// CHECKSUM.TXT), and "After Free Entry.txt" follows an entry whose first
// byte is 0x00.
int long_name_slots()
{
    char dev[32];
    CHECK(attach(5, "/images/fat-names.img", dev, sizeof dev) == 0);
    CHECK(mount(dev, "/mnt", "vfat", MS_RDONLY) == 0);
    // Slots that are refused leave the short name alone.
    CHECK(!listed("/mnt", "Sequence Too High.txt") && listed("/mnt", "SEQUEN~1.TXT"));
    CHECK(open("/mnt/Sequence Too High.txt", O_RDONLY) == -ENOENT && file_is("/mnt/SEQUEN~1.TXT", "seq"));
    CHECK(!listed("/mnt", "Checksum Mismatch.txt") && listed("/mnt", "CHECKSUM.TXT"));
    CHECK(open("/mnt/Checksum Mismatch.txt", O_RDONLY) == -ENOENT && file_is("/mnt/CHECKSUM.TXT", "sum"));
    // A free entry does not end the directory.
    CHECK(!listed("/mnt", "GONE.TXT") && listed("/mnt", "After Free Entry.txt"));
    CHECK(file_is("/mnt/After Free Entry.txt", "after"));
    CHECK(umount("/mnt") == 0);
    detach(dev);
    return 0;
}

// The root-*.img volumes: FAT32 with its root in cluster 2 or in the last
// cluster mount and list HELLO.TXT, and so does a FAT12 volume whose FATs
// of 3 sectors hold exactly its 1022 clusters (1024 entries of 12 bits,
// counting those that straddle two sectors), with HELLO.TXT in the last;
// statfs counts every cluster of each; a volume with no place for its root
// (no FAT12/16 root entries, a FAT32 root cluster of 0, 1 or one past the
// last) is refused, where it would otherwise list "." and ".." for ever;
// so is a volume whose FATs end past it, whose areas would otherwise be
// placed where a 32-bit sum of its FAT size wraps (a reserved sector, the
// FAT).
int root_directory_bounds()
{
    static const struct {
        const char* image;
        bool valid;
        unsigned clusters;
    } cases[] = {
        {"root-fat32", true, 1984},
        {"root-fat32-last", true, 1984},
        {"root-fat12-last", true, 1022},
        {"root-fat12-entries0", false, 0},
        {"root-fat16-entries0", false, 0},
        {"root-fat32-cluster0", false, 0},
        {"root-fat32-cluster1", false, 0},
        {"root-fat32-past", false, 0},
        {"root-fat32-fat-ffffffff", false, 0},
        {"root-fat32-fat-80000000", false, 0},
    };
    static char buf[1024];
    for (const auto& c : cases) {
        char dev[32], image[64];
        snprintf(image, sizeof image, "/images/%s.img", c.image);
        CHECK(attach(6, image, dev, sizeof dev) == 0);
        int err = mount(dev, "/mnt", "vfat", MS_RDONLY);
        printf("    %s: mount %d\n", c.image, err);
        if (err == 0) {
            // A listing that goes on past the volume's three names never ends.
            int fd = open("/mnt", O_RDONLY | O_DIRECTORY);
            int names = 0, n = 0;
            bool hello = false;
            while (fd >= 0 && names <= 3 && (n = sys(NR_GETDENTS64, fd, (long)buf, sizeof buf)) > 0) {
                for (int off = 0; off < n; off += *(unsigned short*)(buf + off + 16), names++)
                    hello |= !strcmp(buf + off + 19, "HELLO.TXT");
            }
            close(fd);
            printf("    %s: %d names%s\n", c.image, names, names > 3 ? " and more" : "");
            CHECK(c.valid && names == 3 && hello && file_is("/mnt/HELLO.TXT", "hello\n"));
            static u32 sfs[24];   // the 96-byte statfs64 record: [4] blocks
            CHECK(sys(NR_STATFS64, (long)"/mnt", sizeof sfs, (long)sfs) == 0);
            printf("    %s: %u clusters\n", c.image, sfs[4]);
            CHECK(sfs[4] == c.clusters);
            CHECK(umount("/mnt") == 0);
        } else {
            CHECK(!c.valid && err == -EINVAL);
        }
        detach(dev);
    }
    return 0;
}

// fat32-fsinfo.img: the boot sector names a sector of FSINFO.BIN's data as
// its FSINFO sector, and the file's bytes carry FSINFO's signatures there.
// Only a reserved sector is taken for FSINFO: a write and the unmount leave
// the file as it was, where the free count and the allocation hint were
// written over its bytes 488-495.
int fsinfo_outside_reserved()
{
    static char before[512], after[512];
    char dev[32];
    CHECK(attach(7, "/images/fat32-fsinfo.img", dev, sizeof dev) == 0);
    CHECK(mount(dev, "/mnt", "vfat") == 0);
    int size = slurp("/mnt/FSINFO.BIN", before, sizeof before);
    CHECK(size == 496 && !memcmp(before, "RRaA", 4) && !memcmp(before + 484, "rrAa", 4));
    CHECK(put_file("/mnt/NEW.TXT", "new\n"));
    CHECK(umount("/mnt") == 0);
    CHECK(mount(dev, "/mnt", "vfat", MS_RDONLY) == 0);
    int now = slurp("/mnt/FSINFO.BIN", after, sizeof after);
    if (now != size || memcmp(before, after, size)) {
        unsigned words[2];
        memcpy(words, after + 488, sizeof words);
        printf("    FSINFO.BIN changed: %d bytes, bytes 488-495 now %x %x\n", now, words[0], words[1]);
    }
    CHECK(now == size && !memcmp(before, after, size) && file_is("/mnt/NEW.TXT", "new\n"));
    CHECK(umount("/mnt") == 0);
    detach(dev);
    return 0;
}

const test_case loop_cases[] = {
    {"vfat_aliases", vfat_aliases},
    {"options_and_attributes", options_and_attributes},
    {"error_reactions", error_reactions},
    {"msdos_names", msdos_names_loop},
    {"long_name_slots", long_name_slots},
    {"root_directory_bounds", root_directory_bounds},
    {"fsinfo_outside_reserved", fsinfo_outside_reserved},
};
const test_case rw_cases[] = {{"rw_load", rw_load}};
const test_case msdos_cases[] = {{"msdos_load", msdos_load}};
const test_case cut_cases[] = {{"cut_load", cut_load}};
const test_case fuzz_cases[] = {{"fuzz_load", fuzz_load}};
const test_case entries_cases[] = {{"entries_load", entries_load}};
const test_case long_cut_cases[] = {{"long_cut_load", long_cut_load}};
const test_case refused_cases[] = {{"refused_load", refused_load}};
const test_case sync_race_cases[] = {{"sync_race_load", sync_race_load}};
const test_case sync_evict_cases[] = {{"sync_evict_load", sync_evict_load}};


}  // namespace

int main(int argc, char** argv, char**)
{
    if (mount("devtmpfs", "/dev", "devtmpfs") || mkdir("/mnt") || mkdir("/proc") || mkdir("/sys") ||
        mount("proc", "/proc", "proc") || mount("sysfs", "/sys", "sysfs")) {
        printf("fat tests: set-up failed\n");
        return 100;
    }
    for (int k = 1; k < argc; k++) {
        if (strcmp(argv[k], "fat-rw") == 0)
            return run_cases("fat-rw", rw_cases);
        if (strcmp(argv[k], "fat-msdos") == 0)
            return run_cases("fat-msdos", msdos_cases);
        if (strcmp(argv[k], "fat-cut") == 0)
            return run_cases("fat-cut", cut_cases);
        if (strcmp(argv[k], "fat-fuzz") == 0)
            return run_cases("fat-fuzz", fuzz_cases);
        if (strcmp(argv[k], "fat-entries") == 0)
            return run_cases("fat-entries", entries_cases);
        if (strcmp(argv[k], "fat-long-cut") == 0)
            return run_cases("fat-long-cut", long_cut_cases);
        if (strcmp(argv[k], "fat-refused") == 0)
            return run_cases("fat-refused", refused_cases);
        if (strcmp(argv[k], "fat-sync-evict") == 0)
            return run_cases("fat-sync-evict", sync_evict_cases);
        if (strcmp(argv[k], "fat-sync-race") == 0)
            return run_cases("fat-sync-race", sync_race_cases);
    }
    return run_cases("fat", loop_cases);
}
