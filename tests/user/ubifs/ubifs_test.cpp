// The flash root filesystem seen from user space.  Runs as /sbin/init from
// a NAND image; /etc/mode names what to do:
//   tree     print the size and CRC-32 of every path listed in /etc/files
//   persist  first boot: write files and make them durable; next boot:
//            check they are all there
//   ops      file, directory, space, remount and sync operations, and
//            set-id programs changed by an ordinary user
//   load     a write load for power cuts: every completed fsync is printed
//   verify   after a cut: print every load file's size and whether its
//            bytes are all bytes the load wrote
//   collide  names of one hash in /c: found, listed and added in order
//   walk     list, look up and read everything under /w (a tree that may
//            be damaged) and every path of /etc/files; a listing that
//            does not end or an empty name is reported
//   xattr    first boot: extended attributes and inode flags set, read,
//            listed and removed; next boot: check what was kept
//   alias    /w/root and /w/etc are entries damaged to name the root and
//            /etc: every way in is tried, /etc/motd is removed by its own
//            path and then through /w/root, and /w is walked
//   links    /w/b and /w/c are entries damaged to name /w/a's inode, whose
//            link count is 1: /w/a is removed, then /w/d renamed over
//            /w/c and /w/b removed
//   evict    /w/f and /w/dz have inode nodes damaged to count no links:
//            they are looked up, the caches dropped and the root remounted
//            read-only, and everything is looked up and read again
//   orphan   first boot: the persistence files, and a file unlinked while
//            open after a commit (orphan-closed: closed first); next
//            boots: check them, write one more file and check it
//   pin      direct reads of an ext4 file into a shared mapping of a file
//            on the UBI volume "data" while another CPU fsyncs it, as an
//            ordinary user; the volume unmounted and checked
// Lines for the host start with "ubifs-test: ".
#include "../rt/ulib.h"
#include "../progs/setid_checks.h"

namespace {

namespace fnr {
constexpr long unlink = 4010, lseek = 4019, sync = 4036, rename = 4038, mkdir = 4039,
               rmdir = 4040, symlink = 4083, readlink = 4085, fsync = 4118, fdatasync = 4152,
               ftruncate64 = 4212, stat64 = 4213, statfs64 = 4255, syncfs = 4342,
               link = 4009, ioctl = 4054, dup2 = 4063, lstat64 = 4214, getdents64 = 4219, setxattr = 4224,
               getxattr = 4227, listxattr = 4230, removexattr = 4233, setuid = 4023, fchown = 4095, chown_ = 4202;
}

constexpr int EPERM = 1, EACCES = 13, ERANGE = 34, ENODATA = 61, EFAULT = 14, ENOTTY = 25;
constexpr int ENOENT = 2, EEXIST = 17, EROFS = 30, ENOTEMPTY = 93, ENAMETOOLONG = 78, EINVAL = 22,
              EOPNOTSUPP = 122;
constexpr int O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0x100, O_TRUNC = 0x200;
constexpr unsigned long MS_RDONLY = 1, MS_REMOUNT = 32;

struct stat64 {
    u32 st_dev;
    u32 st_pad0[3];
    u64 st_ino;
    u32 st_mode;
    u32 st_nlink;
    u32 st_uid;
    u32 st_gid;
    u32 st_rdev;
    u32 st_pad1[3];
    long long st_size;
    u32 st_atime_sec, st_atime_nsec, st_mtime_sec, st_mtime_nsec, st_ctime_sec, st_ctime_nsec;
    u32 st_blksize;
    u32 st_pad2;
    u64 st_blocks;
};
static_assert(sizeof(stat64) == 104);

struct statfs64 {
    u32 f_type, f_bsize, f_frsize, f_pad;
    u64 f_blocks, f_bfree, f_files, f_ffree, f_bavail;
    u32 f_fsid[2], f_namelen, f_flags, f_spare[5], f_pad_end;
};
static_assert(sizeof(statfs64) == 96);

int open(const char* p, int flags, int mode = 0644) { return sys(nr::open, (long)p, flags, mode); }
int close(int fd) { return sys(nr::close, fd); }
int fsync(int fd) { return sys(fnr::fsync, fd); }
int unlink(const char* p) { return sys(fnr::unlink, (long)p); }
int rename(const char* a, const char* b) { return sys(fnr::rename, (long)a, (long)b); }
int mkdir(const char* p, int mode) { return sys(fnr::mkdir, (long)p, mode); }
int rmdir(const char* p) { return sys(fnr::rmdir, (long)p); }
int symlink(const char* t, const char* p) { return sys(fnr::symlink, (long)t, (long)p); }
int readlink(const char* p, char* buf, int n) { return sys(fnr::readlink, (long)p, (long)buf, n); }
int link(const char* a, const char* b) { return sys(fnr::link, (long)a, (long)b); }
int ftruncate(int fd, long long len) { return sys(fnr::ftruncate64, fd, 0, (long)(len & 0xffffffff), (long)(len >> 32)); }
int stat(const char* p, stat64* st) { return sys(fnr::stat64, (long)p, (long)st); }
int statfs(const char* p, statfs64* st) { return sys(fnr::statfs64, (long)p, sizeof(statfs64), (long)st); }
int lseek(int fd, long off, int whence) { return sys(fnr::lseek, fd, off, whence); }
int mount(const char* src, const char* dir, const char* type, unsigned long flags, const void* data)
{
    return sys(nr::mount, (long)src, (long)dir, (long)type, flags, (long)data);
}

u32 crc_table[256];

void crc_init()
{
    for (u32 i = 0; i < 256; i++) {
        u32 c = i;
        for (int k = 0; k < 8; k++)
            c = c & 1 ? 0xEDB88320 ^ (c >> 1) : c >> 1;
        crc_table[i] = c;
    }
}

u32 crc_update(u32 crc, const unsigned char* p, size_t n)
{
    while (n--)
        crc = crc_table[(crc ^ *p++) & 0xff] ^ (crc >> 8);
    return crc;
}

unsigned char buf[65536];

// The byte the load writes at offset i of file id.
unsigned char pattern(int id, u32 i) { return (unsigned char)(id * 31 + i * 7 + (i >> 9) + (i >> 13)); }

int fill_pattern(int id, u32 off, unsigned char* p, size_t n)
{
    for (size_t k = 0; k < n; k++)
        p[k] = pattern(id, off + k);
    return 0;
}

int write_all(int fd, const void* p, size_t n)
{
    const unsigned char* c = static_cast<const unsigned char*>(p);
    while (n) {
        int r = write(fd, c, n > 16384 ? 16384 : n);
        if (r <= 0)
            return r ? r : -5;
        c += r;
        n -= r;
    }
    return 0;
}

int read_file(const char* path, unsigned char* out, size_t max)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    size_t got = 0;
    while (got < max) {
        int r = read(fd, out + got, max - got);
        if (r < 0) {
            close(fd);
            return r;
        }
        if (r == 0)
            break;
        got += r;
    }
    close(fd);
    return got;
}

// CRC-32 (as zlib computes it) and size of a file, read in pieces.
int file_crc(const char* path, u32* crc, long long* size)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    u32 c = 0xffffffff;
    long long total = 0;
    while (1) {
        int r = read(fd, buf, sizeof(buf));
        if (r < 0) {
            close(fd);
            return r;
        }
        if (r == 0)
            break;
        c = crc_update(c, buf, r);
        total += r;
    }
    close(fd);
    *crc = c ^ 0xffffffff;
    *size = total;
    return 0;
}

// Reads a whole small text file into buf, terminated.
int read_text(const char* path, char* out, size_t max)
{
    int n = read_file(path, reinterpret_cast<unsigned char*>(out), max - 1);
    if (n < 0)
        return n;
    out[n] = 0;
    return n;
}

void mode_tree()
{
    static char list[8192];
    if (read_text("/etc/files", list, sizeof(list)) < 0) {
        printf("ubifs-test: no /etc/files\n");
        return;
    }
    char* p = list;
    while (*p) {
        char* e = p;
        while (*e && *e != '\n')
            e++;
        char save = *e;
        *e = 0;
        if (*p) {
            u32 crc;
            long long size;
            int err = file_crc(p, &crc, &size);
            if (err)
                printf("ubifs-test: sum %s error %d\n", p, err);
            else
                printf("ubifs-test: sum %s %lld %08x\n", p, size, crc);
        }
        if (!save)
            break;
        p = e + 1;
    }
    char target[64];
    int n = readlink("/etc/link", target, sizeof(target) - 1);
    if (n >= 0) {
        target[n] = 0;
        printf("ubifs-test: link /etc/link %s\n", target);
    }
    statfs64 sf;
    if (statfs("/", &sf) == 0)
        printf("ubifs-test: statfs type %x bsize %u blocks %llu bfree %llu bavail %llu namelen %u\n", sf.f_type,
               sf.f_bsize, sf.f_blocks, sf.f_bfree, sf.f_bavail, sf.f_namelen);
}

// The damaged-tree walk: every failure is only counted; the host judges
// the kernel by its console.
struct walk_counts {
    int dirs, files, links, errors;
} walked;

// No directory of the walked tree holds more than a few hundred names.
constexpr int WALK_MAX_LISTED = 20000, WALK_MAX_DEPTH = 8, WALK_MAX_NAMES = 64, WALK_NAME_LEN = 64;

int walk_note(int ret)
{
    if (ret < 0)
        walked.errors++;
    return ret;
}

void walk(const char* dir, int depth)
{
    int fd = walk_note(open(dir, O_RDONLY | 0x10000 /* O_DIRECTORY */));
    if (fd < 0)
        return;
    walked.dirs++;
    static char dents[4096];
    char names[WALK_MAX_NAMES][WALK_NAME_LEN];
    int count = 0, listed = 0;
    for (;;) {
        int n = walk_note(sys(fnr::getdents64, fd, (long)dents, sizeof dents));
        if (n <= 0)
            break;
        if (listed > WALK_MAX_LISTED) {
            printf("ubifs-test: endless listing of %s\n", dir);
            break;
        }
        for (int at = 0; at < n; listed++) {
            unsigned short reclen;
            memcpy(&reclen, dents + at + 16, 2);
            const char* name = dents + at + 19;
            if (!reclen)
                break;
            if (!*name)
                printf("ubifs-test: empty name in %s\n", dir);
            else if (count < WALK_MAX_NAMES && strcmp(name, ".") && strcmp(name, "..") &&
                     strlen(name) < WALK_NAME_LEN)
                memcpy(names[count++], name, strlen(name) + 1);
            at += reclen;
        }
    }
    close(fd);
    char path[256];
    for (int k = 0; k < count; k++) {
        snprintf(path, sizeof path, "%s/%s", dir, names[k]);
        stat64 st;
        if (walk_note(sys(fnr::lstat64, (long)path, (long)&st)) < 0)
            continue;
        if ((st.st_mode & 0170000) == 0040000) {
            if (depth < WALK_MAX_DEPTH)
                walk(path, depth + 1);
        } else if ((st.st_mode & 0170000) == 0100000) {
            walked.files++;
            walk_note(read_file(path, buf, sizeof(buf)));
        } else if ((st.st_mode & 0170000) == 0120000) {
            walked.links++;
            char target[128];
            walk_note(readlink(path, target, sizeof target));
        }
    }
}

void walk_report()
{
    printf("ubifs-test: walk done: %d directories, %d files, %d links, %d errors\n", walked.dirs, walked.files,
           walked.links, walked.errors);
}

void mode_walk()
{
    walk("/w", 0);
    // Names the listing may have lost are still looked up one by one.
    static char list[8192];
    if (read_text("/etc/files", list, sizeof(list)) > 0) {
        for (char* p = list; *p;) {
            char* e = p;
            while (*e && *e != '\n')
                e++;
            char save = *e;
            *e = 0;
            stat64 st;
            if (*p && walk_note(stat(p, &st)) == 0 && (st.st_mode & 0170000) == 0100000)
                walk_note(read_file(p, buf, sizeof(buf)));
            if (!save)
                break;
            p = e + 1;
        }
    }
    walk_report();
}

void report_stat(const char* p)
{
    stat64 st;
    int err = stat(p, &st);
    if (err)
        printf("ubifs-test: stat %s error %d\n", p, err);
    else
        printf("ubifs-test: stat %s ino %llu nlink %u\n", p, st.st_ino, st.st_nlink);
}

void mode_alias()
{
    static const char* const paths[] = {"/", "/w/root", "/etc", "/w/etc", "/w/root/etc/motd"};
    for (const char* p : paths)
        report_stat(p);
    printf("ubifs-test: unlink /etc/motd %d\n", unlink("/etc/motd"));
    printf("ubifs-test: unlink /w/root/etc/motd %d\n", unlink("/w/root/etc/motd"));
    walk("/w", 0);
    walk_report();
}

void mode_links()
{
    static const char* const names[] = {"/w/a", "/w/b", "/w/c"};
    for (const char* p : names)
        report_stat(p);
    printf("ubifs-test: unlink /w/a %d\n", unlink("/w/a"));
    printf("ubifs-test: rename /w/d /w/c %d\n", rename("/w/d", "/w/c"));
    printf("ubifs-test: unlink /w/b %d\n", unlink("/w/b"));
    static const char* const after[] = {"/w/b", "/w/c", "/w/d"};
    for (const char* p : after)
        report_stat(p);
    printf("ubifs-test: rmdir /w/p/s1 %d\n", rmdir("/w/p/s1"));
    printf("ubifs-test: rename /w/p/s2 /w/s2 %d\n", rename("/w/p/s2", "/w/s2"));
    printf("ubifs-test: rename /w/p/s3 /w/s3 %d\n", rename("/w/p/s3", "/w/s3"));
    report_stat("/w/p");
}

// Looks up the damaged names, has their inodes evicted by dropping the
// caches and remounting the root read-only, and looks them up again; the
// sums of /etc/files show what the rest of the tree reads.
void mode_evict()
{
    static const char* const paths[] = {"/w/f", "/w/dz", "/w/dz/inner", "/w/g"};
    printf("ubifs-test: mount /proc %d\n", mount("proc", "/proc", "proc", 0, nullptr));
    for (const char* p : paths)
        report_stat(p);
    int fd = open("/proc/sys/vm/drop_caches", O_WRONLY);
    printf("ubifs-test: drop_caches %d\n", fd < 0 ? fd : (int)write(fd, "3", 1));
    if (fd >= 0)
        close(fd);
    printf("ubifs-test: remount ro %d\n", mount(nullptr, "/", nullptr, MS_REMOUNT | MS_RDONLY, nullptr));
    for (const char* p : paths)
        report_stat(p);
    mode_tree();
}

int passed, failed;

// The set-id checks bring the CHECK of the other test programs; this one
// reports on lines of its own.
#undef CHECK
#define CHECK(cond)                                                               \
    do {                                                                          \
        if (!(cond)) {                                                            \
            printf("ubifs-test: check failed: %s (line %d)\n", #cond, __LINE__); \
            return 1;                                                             \
        }                                                                         \
    } while (0)

void run(const char* name, int (*fn)())
{
    int r = fn();
    if (r) {
        failed++;
        printf("ubifs-test: FAIL %s\n", name);
    } else {
        passed++;
        printf("ubifs-test: ok %s\n", name);
    }
}

// Writes file path with the load pattern of id, size bytes, and fsyncs it.
int make_file(const char* path, int id, u32 size, bool sync_it = true)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0)
        return fd;
    u32 off = 0;
    while (off < size) {
        u32 n = size - off > sizeof(buf) ? sizeof(buf) : size - off;
        fill_pattern(id, off, buf, n);
        int err = write_all(fd, buf, n);
        if (err) {
            close(fd);
            return err;
        }
        off += n;
    }
    int err = sync_it ? fsync(fd) : 0;
    close(fd);
    return err;
}

// Whether a file holds exactly size bytes of the pattern of id.
bool check_file(const char* path, int id, u32 size)
{
    stat64 st;
    if (stat(path, &st) || st.st_size != size)
        return false;
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return false;
    u32 off = 0;
    bool good = true;
    while (off < size) {
        int r = read(fd, buf, sizeof(buf));
        if (r <= 0) {
            good = false;
            break;
        }
        for (int k = 0; k < r; k++)
            if (buf[k] != pattern(id, off + k))
                good = false;
        off += r;
    }
    close(fd);
    return good;
}

int t_create_read()
{
    CHECK(make_file("/tmp/small", 1, 100) == 0);
    CHECK(check_file("/tmp/small", 1, 100));
    CHECK(make_file("/tmp/big", 2, 300000) == 0);
    CHECK(check_file("/tmp/big", 2, 300000));
    // Overwrite in the middle, across a block boundary.
    int fd = open("/tmp/big", O_RDWR);
    CHECK(fd >= 0);
    CHECK(lseek(fd, 4090, 0) == 4090);
    fill_pattern(2, 4090, buf, 20);
    CHECK(write_all(fd, buf, 20) == 0);
    CHECK(close(fd) == 0);
    CHECK(check_file("/tmp/big", 2, 300000));
    return 0;
}

int t_append_truncate_hole()
{
    int fd = open("/tmp/grow", O_WRONLY | O_CREAT | O_TRUNC);
    CHECK(fd >= 0);
    for (u32 off = 0; off < 20000; off += 1000) {
        fill_pattern(3, off, buf, 1000);
        CHECK(write_all(fd, buf, 1000) == 0);
    }
    CHECK(ftruncate(fd, 8193) == 0);
    CHECK(close(fd) == 0);
    CHECK(check_file("/tmp/grow", 3, 8193));
    // A hole reads as zeros.
    fd = open("/tmp/grow", O_RDWR);
    CHECK(fd >= 0);
    CHECK(lseek(fd, 20000, 0) == 20000);
    CHECK(write(fd, "x", 1) == 1);
    CHECK(close(fd) == 0);
    int n = read_file("/tmp/grow", buf, sizeof(buf));
    CHECK(n == 20001);
    for (int k = 8193; k < 20000; k++)
        CHECK(buf[k] == 0);
    CHECK(buf[20000] == 'x');
    // Truncation to zero empties the file.
    fd = open("/tmp/grow", O_WRONLY | O_TRUNC);
    CHECK(fd >= 0 && close(fd) == 0);
    stat64 st;
    CHECK(stat("/tmp/grow", &st) == 0 && st.st_size == 0);
    return 0;
}

int t_dirs_links()
{
    CHECK(mkdir("/tmp/d", 0755) == 0);
    CHECK(mkdir("/tmp/d", 0755) == -EEXIST);
    CHECK(make_file("/tmp/d/a", 4, 10) == 0);
    CHECK(rmdir("/tmp/d") == -ENOTEMPTY);
    CHECK(rename("/tmp/d/a", "/tmp/d/b") == 0);
    CHECK(!check_file("/tmp/d/a", 4, 10));
    CHECK(check_file("/tmp/d/b", 4, 10));
    // Renaming over an existing file replaces it.
    CHECK(make_file("/tmp/d/c", 5, 33) == 0);
    CHECK(rename("/tmp/d/b", "/tmp/d/c") == 0);
    CHECK(check_file("/tmp/d/c", 4, 10));
    CHECK(link("/tmp/d/c", "/tmp/d/h") == 0);
    stat64 st;
    CHECK(stat("/tmp/d/h", &st) == 0 && st.st_nlink == 2);
    CHECK(symlink("d/c", "/tmp/s") == 0);
    char t[16];
    CHECK(readlink("/tmp/s", t, sizeof(t)) == 3 && !memcmp(t, "d/c", 3));
    CHECK(check_file("/tmp/s", 4, 10));
    CHECK(unlink("/tmp/d/c") == 0 && unlink("/tmp/d/h") == 0);
    CHECK(rmdir("/tmp/d") == 0);
    CHECK(stat("/tmp/d", &st) == -ENOENT);
    // Names longer than 255 bytes are refused; a 4097-byte link target too.
    static char longname[300];
    memset(longname, 'n', sizeof(longname));
    memcpy(longname, "/tmp/", 5);
    longname[5 + 256] = 0;
    CHECK(stat(longname, &st) == -ENAMETOOLONG);
    static char target[4100];
    memset(target, 't', 4097);
    target[4097] = 0;
    CHECK(symlink(target, "/tmp/long") == -ENAMETOOLONG);
    // The longest target a path may name.
    target[4095] = 0;
    CHECK(symlink(target, "/tmp/long") == 0);
    static char back[4100];
    CHECK(readlink("/tmp/long", back, sizeof(back)) == 4095 && !memcmp(back, target, 4095));
    CHECK(unlink("/tmp/long") == 0 && unlink("/tmp/s") == 0);
    return 0;
}

int t_open_unlinked()
{
    // A file unlinked while open stays readable (an orphan).
    CHECK(make_file("/tmp/orphan", 6, 5000) == 0);
    int fd = open("/tmp/orphan", O_RDONLY);
    CHECK(fd >= 0);
    CHECK(unlink("/tmp/orphan") == 0);
    int n = read(fd, buf, 5000);
    CHECK(n == 5000);
    for (int k = 0; k < n; k++)
        CHECK(buf[k] == pattern(6, k));
    CHECK(close(fd) == 0);
    return 0;
}

int t_statfs()
{
    statfs64 a, b, c;
    CHECK(statfs("/", &a) == 0);
    CHECK(a.f_type == 0x24051905 && a.f_bsize == 4096 && a.f_namelen == 255);
    CHECK(a.f_bfree <= a.f_blocks && a.f_bavail <= a.f_bfree);
    // A megabyte that does not compress takes about 256 blocks of the
    // reported space; removing it gives them back.
    int fd = open("/tmp/space", O_WRONLY | O_CREAT | O_TRUNC);
    CHECK(fd >= 0);
    unsigned seed = 99;
    for (int chunk = 0; chunk < 16; chunk++) {
        for (int k = 0; k < 65536; k++) {
            seed = seed * 1103515245 + 12345;
            buf[k] = seed >> 24;
        }
        CHECK(write_all(fd, buf, 65536) == 0);
    }
    CHECK(fsync(fd) == 0 && close(fd) == 0);
    CHECK(sys(fnr::sync) == 0);
    CHECK(statfs("/", &b) == 0);
    printf("ubifs-test: statfs free %llu then %llu blocks\n", a.f_bfree, b.f_bfree);
    CHECK(b.f_bfree + 200 < a.f_bfree);
    CHECK(unlink("/tmp/space") == 0);
    CHECK(sys(fnr::sync) == 0);
    CHECK(statfs("/", &c) == 0);
    CHECK(c.f_bfree + 20 > a.f_bfree);
    return 0;
}

int t_remount_sync()
{
    CHECK(make_file("/tmp/keep", 8, 1000) == 0);
    CHECK(mount(nullptr, "/", nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0);
    CHECK(open("/tmp/new", O_WRONLY | O_CREAT) == -EROFS);
    CHECK(check_file("/tmp/keep", 8, 1000));
    CHECK(mount(nullptr, "/", nullptr, MS_REMOUNT, nullptr) == 0);
    CHECK(make_file("/tmp/new", 9, 10) == 0);
    int fd = open("/tmp/new", O_RDONLY);
    CHECK(fd >= 0);
    CHECK(sys(fnr::syncfs, fd) == 0);
    CHECK(sys(fnr::fdatasync, fd) == 0);
    // The filesystem has no freeze operation of its own: freezing is
    // refused, and there is nothing to thaw.
    CHECK(sys(fnr::ioctl, fd, 0xc0045877, 0) == -EOPNOTSUPP);
    CHECK(sys(fnr::ioctl, fd, 0xc0045878, 0) == -EINVAL);
    CHECK(close(fd) == 0);
    CHECK(unlink("/tmp/new") == 0 && unlink("/tmp/keep") == 0);
    return 0;
}

// A shared mapping written through: the pages are budgeted at the first
// write fault, written back by fsync, and bytes beyond the end of the
// file in its last page never reach it.
int t_mmap_write()
{
    CHECK(make_file("/tmp/map", 30, 10000) == 0);
    int fd = open("/tmp/map", O_RDWR);
    CHECK(fd >= 0);
    unsigned char* p = static_cast<unsigned char*>(mmap(nullptr, 12288, 3, 1, fd, 0));
    CHECK(!mmap_failed(p));
    for (int k = 0; k < 10000; k++)
        CHECK(p[k] == pattern(30, k));
    memset(p + 100, 'M', 100);
    p[5000] = 'N';
    p[10050] = 'Z';
    CHECK(munmap(p, 12288) == 0);
    CHECK(fsync(fd) == 0 && close(fd) == 0);
    int n = read_file("/tmp/map", buf, sizeof(buf));
    CHECK(n == 10000);
    for (int k = 0; k < n; k++)
        CHECK(buf[k] == (k >= 100 && k < 200 ? 'M' : k == 5000 ? 'N' : pattern(30, k)));
    CHECK(unlink("/tmp/map") == 0);
    return 0;
}

// An ordinary user's changes to set-id programs on the flash root; UBIFS
// has neither fallocate nor direct I/O.
int t_setid()
{
    const setid::fs_kind fs = {"/setid", false, false, true, false, true};
    CHECK(setid::check_all(fs) == 0);
    return 0;
}

void mode_ops()
{
    printf("ubifs-test: ops start\n");
    run("create_read", t_create_read);
    run("append_truncate_hole", t_append_truncate_hole);
    run("dirs_links", t_dirs_links);
    run("open_unlinked", t_open_unlinked);
    run("statfs", t_statfs);
    run("remount_sync", t_remount_sync);
    run("mmap_write", t_mmap_write);
    run("setid", t_setid);
    printf("ubifs-test: ops %d passed, %d failed\n", passed, failed);
}

// Names whose keys share one hash: /c holds the first three, each file
// holding its own name; the fourth is made by the test.  Byte order.
const char* const colliding[] = {"hc-ynno", "hc-ynod", "hc-yoco", "hc-yodd"};

bool holds_its_name(const char* name)
{
    char path[32], text[32];
    snprintf(path, sizeof path, "/c/%s", name);
    return read_text(path, text, sizeof text) == (int)strlen(name) && !strcmp(text, name);
}

// Lists /c with a buffer of `size` bytes; the names (without . and ..)
// in the order given, or -1 when one came twice or the listing failed.
int list_c(unsigned size, char (*names)[16], int most)
{
    static char dents[1024];
    int fd = open("/c", O_RDONLY);
    if (fd < 0)
        return -1;
    int count = 0;
    for (int calls = 0; calls < 100; calls++) {
        int n = sys(fnr::getdents64, fd, (long)dents, size);
        if (n <= 0) {
            close(fd);
            return n < 0 ? -1 : count;
        }
        for (int at = 0; at < n;) {
            unsigned short reclen;
            memcpy(&reclen, dents + at + 16, 2);
            const char* name = dents + at + 19;
            // Padding entries of lower hash (the split layout) are not
            // part of the run of equal hashes.
            if (strcmp(name, ".") && strcmp(name, "..") && memcmp(name, "pad-", 4)) {
                for (int k = 0; k < count; k++)
                    if (!strcmp(names[k], name))
                        return close(fd), -1;
                if (count == most || strlen(name) >= 16)
                    return close(fd), -1;
                memcpy(names[count++], name, strlen(name) + 1);
            }
            at += reclen;
        }
    }
    close(fd);
    return -1;
}

// The listing gives exactly colliding[first..last] in byte order, with a
// buffer that holds all, and with one that holds a single entry, so that
// each call resumes inside the run of equal hashes.
bool listed_in_order(int first, int last, int skip = -1)
{
    static const unsigned sizes[] = {1024, 32};
    for (unsigned size : sizes) {
        char names[8][16];
        int n = list_c(size, names, 8);
        int k = 0;
        for (int want = first; want <= last; want++) {
            if (want == skip)
                continue;
            if (k >= n || strcmp(names[k++], colliding[want]))
                return false;
        }
        if (k != n)
            return false;
    }
    return true;
}

int t_collide_lookup_and_list()
{
    for (int k = 0; k < 3; k++)
        CHECK(holds_its_name(colliding[k]));
    stat64 st;
    CHECK(stat("/c/hc-yodd", &st) == -ENOENT);
    CHECK(listed_in_order(0, 2));
    return 0;
}

int t_collide_add_and_remove()
{
    // The fourth name goes after the others of its hash; removing one
    // from the middle leaves the rest found and listed.
    int fd = open("/c/hc-yodd", O_WRONLY | O_CREAT | O_TRUNC);
    CHECK(fd >= 0 && write_all(fd, "hc-yodd", 7) == 0 && close(fd) == 0);
    CHECK(holds_its_name("hc-yodd"));
    CHECK(listed_in_order(0, 3));
    CHECK(unlink("/c/hc-ynod") == 0);
    stat64 st;
    CHECK(stat("/c/hc-ynod", &st) == -ENOENT);
    CHECK(holds_its_name("hc-ynno") && holds_its_name("hc-yoco") && holds_its_name("hc-yodd"));
    CHECK(listed_in_order(0, 3, 1));
    // A rename onto a name of the same hash replaces just that entry.
    CHECK(rename("/c/hc-yodd", "/c/hc-ynno") == 0);
    CHECK(stat("/c/hc-yodd", &st) == -ENOENT);
    char text[16];
    CHECK(read_text("/c/hc-ynno", text, sizeof text) == 7 && !strcmp(text, "hc-yodd"));
    CHECK(holds_its_name("hc-yoco"));
    return 0;
}

void mode_collide()
{
    run("collide_lookup_and_list", t_collide_lookup_and_list);
    run("collide_add_and_remove", t_collide_add_and_remove);
    printf("ubifs-test: collide %d passed, %d failed\n", passed, failed);
}

// Extended attributes and inode flags.
int setxattr(const char* p, const char* n, const void* v, size_t size, int flags = 0)
{
    return sys(fnr::setxattr, (long)p, (long)n, (long)v, (long)size, flags);
}
int getxattr(const char* p, const char* n, void* v, size_t size)
{
    return sys(fnr::getxattr, (long)p, (long)n, (long)v, (long)size);
}
int listxattr(const char* p, char* list, size_t size) { return sys(fnr::listxattr, (long)p, (long)list, (long)size); }
int removexattr(const char* p, const char* n) { return sys(fnr::removexattr, (long)p, (long)n); }
constexpr unsigned GETFLAGS = 0x40046601, SETFLAGS = 0x80046602;
constexpr u32 FL_COMPR = 0x4, FL_SYNC = 0x8, FL_IMMUTABLE = 0x10, FL_APPEND = 0x20, FL_NODUMP = 0x40,
              FL_DIRSYNC = 0x10000;

u32 flags_of(int fd)
{
    u32 f = 0xdeadbeef;
    return sys(fnr::ioctl, fd, GETFLAGS, (long)&f) == 0 ? f : 0xdeadbeef;
}
int set_flags(int fd, u32 f) { return sys(fnr::ioctl, fd, SETFLAGS, (long)&f); }

bool value_is(const char* path, const char* name, const char* want)
{
    char v[64];
    int n = getxattr(path, name, v, sizeof v);
    return n == (int)strlen(want) && memcmp(v, want, n) == 0;
}

int t_xattr_names_and_limits()
{
    CHECK(mkdir("/x", 0755) == 0);
    int fd = open("/x/f", O_RDWR | O_CREAT);
    CHECK(fd >= 0 && close(fd) == 0);
    CHECK(setxattr("/x/f", "user.", "v", 1) == -EINVAL);
    CHECK(setxattr("/x/f", "other.name", "v", 1) == -EOPNOTSUPP);
    CHECK(setxattr("/x/f", "user.big", buf, 4097) == -ERANGE);
    CHECK(setxattr("/x/f", "user.big", buf, 4096) == 0 && getxattr("/x/f", "user.big", nullptr, 0) == 4096);
    CHECK(removexattr("/x/f", "user.big") == 0);
    CHECK(setxattr("/x/f", "user.a", "abc", 3, 2 /* replace */) == -ENODATA);
    CHECK(setxattr("/x/f", "user.a", "abc", 3, 1 /* create */) == 0);
    CHECK(setxattr("/x/f", "user.a", "abc", 3, 1) == -EEXIST);
    CHECK(getxattr("/x/f", "user.nope", nullptr, 0) == -ENODATA);
    CHECK(getxattr("/x/f", "bad.name", nullptr, 0) == -EOPNOTSUPP);
    return 0;
}

int t_xattr_values_and_lists()
{
    char v[32], list[64];
    CHECK(getxattr("/x/f", "user.a", nullptr, 0) == 3 && value_is("/x/f", "user.a", "abc"));
    CHECK(getxattr("/x/f", "user.a", v, 2) == -ERANGE);
    // "user.a" and its terminator.
    CHECK(listxattr("/x/f", nullptr, 0) == 7);
    CHECK(listxattr("/x/f", list, 6) == -ERANGE);
    CHECK(setxattr("/x/f", "user.a", "twenty bytes of text", 20, 2) == 0);
    CHECK(value_is("/x/f", "user.a", "twenty bytes of text"));
    CHECK(setxattr("/x/f", "user.b", "", 0) == 0 && getxattr("/x/f", "user.b", v, sizeof v) == 0);
    CHECK(setxattr("/x/f", "trusted.t", "root", 4) == 0 && setxattr("/x/f", "security.s", "sec", 3) == 0);
    int n = listxattr("/x/f", list, sizeof list);
    CHECK(n == 7 + 7 + 10 + 11);
    static const char* const names[] = {"user.a", "user.b", "trusted.t", "security.s"};
    int seen = 0;
    for (int k = 0; k < n; k += (int)strlen(list + k) + 1)
        for (const char* want : names)
            seen += !strcmp(list + k, want);
    CHECK(seen == 4);
    // Without the administrator's capability the trusted name is left out.
    pid_t pid = fork();
    if (pid == 0) {
        static char l2[64];
        int m = sys(fnr::setuid, 1000) == 0 ? listxattr("/x/f", l2, sizeof l2) : -1;
        exit_(m == 7 + 7 + 11 ? 0 : 1);
    }
    int status = -1;
    CHECK(waitpid(pid, &status, 0) == pid && status == 0);
    CHECK(removexattr("/x/f", "user.b") == 0 && removexattr("/x/f", "user.b") == -ENODATA);
    CHECK(getxattr("/x/f", "user.b", nullptr, 0) == -ENODATA);
    // Directories carry attributes too; these are kept for the next boot.
    CHECK(setxattr("/x", "user.dir", "on a directory", 14) == 0);
    CHECK(setxattr("/x/f", "user.keep", "persist", 7) == 0);
    CHECK(removexattr("/x/f", "trusted.t") == 0);
    return 0;
}

int t_inode_flags()
{
    int fd = open("/x/flagged", O_RDWR | O_CREAT);
    CHECK(fd >= 0);
    u32 base = flags_of(fd) & FL_COMPR;
    CHECK(flags_of(fd) == base);
    // Bits without a meaning here are dropped; so is directory sync on a file.
    CHECK(set_flags(fd, base | FL_SYNC | FL_NODUMP | FL_DIRSYNC) == 0);
    CHECK(flags_of(fd) == (base | FL_SYNC));
    CHECK(sys(fnr::ioctl, fd, GETFLAGS, 16) == -EFAULT && sys(fnr::ioctl, fd, 0x40046699, 0) == -ENOTTY);

    CHECK(set_flags(fd, base | FL_SYNC | FL_IMMUTABLE) == 0);
    CHECK(open("/x/flagged", O_WRONLY) == -EACCES);
    CHECK(set_flags(fd, base | FL_SYNC) == 0);
    int w = open("/x/flagged", O_WRONLY);
    CHECK(w >= 0 && close(w) == 0);
    int d = open("/x", O_RDONLY);
    CHECK(d >= 0 && set_flags(d, FL_DIRSYNC) == 0 && (flags_of(d) & FL_DIRSYNC) && close(d) == 0);

    // An owner without privileges changes neither immutable nor
    // append-only; somebody else's file not at all.
    int owned = open("/x/owned", O_RDWR | O_CREAT);
    CHECK(owned >= 0 && sys(fnr::fchown, owned, 1000, 1000) == 0);
    pid_t pid = fork();
    if (pid == 0) {
        bool ok = sys(fnr::setuid, 1000) == 0 && set_flags(owned, FL_IMMUTABLE) == -EPERM &&
                  set_flags(owned, FL_APPEND) == -EPERM && set_flags(owned, FL_SYNC) == 0 &&
                  set_flags(fd, 0) == -EACCES;
        exit_(ok ? 0 : 1);
    }
    int status = -1;
    CHECK(waitpid(pid, &status, 0) == pid && status == 0);
    CHECK((flags_of(owned) & ~FL_COMPR) == FL_SYNC);
    CHECK(close(owned) == 0 && close(fd) == 0);
    fd = open("/x/done", O_WRONLY | O_CREAT);
    CHECK(fd >= 0 && fsync(fd) == 0 && close(fd) == 0);
    return 0;
}

void mode_xattr()
{
    stat64 st;
    if (stat("/x/done", &st) == -ENOENT) {
        run("xattr_names_and_limits", t_xattr_names_and_limits);
        run("xattr_values_and_lists", t_xattr_values_and_lists);
        run("inode_flags", t_inode_flags);
        printf("ubifs-test: xattr %d passed, %d failed\n", passed, failed);
        return;
    }
    int bad = 0;
    bad += !value_is("/x/f", "user.keep", "persist");
    bad += !value_is("/x/f", "user.a", "twenty bytes of text");
    bad += !value_is("/x", "user.dir", "on a directory");
    bad += getxattr("/x/f", "trusted.t", nullptr, 0) != -ENODATA;
    bad += listxattr("/x/f", nullptr, 0) != 7 + 10 + 11;
    int fd = open("/x/flagged", O_RDONLY);
    bad += fd < 0 || (flags_of(fd) & ~FL_COMPR) != FL_SYNC;
    close(fd);
    printf("ubifs-test: xattr checked, %d errors\n", bad);
}

// The files of the persistence test: name, pattern id, size.
struct pfile {
    const char* path;
    int id;
    u32 size;
};
const pfile persist_files[] = {
    {"/data/empty", 10, 0},       {"/data/small", 11, 1},        {"/data/page", 12, 4096},
    {"/data/odd", 13, 12345},     {"/data/large", 14, 700000},   {"/data/sub/deep", 15, 9000},
    {"/data/renamed", 16, 5555},
};

void mode_persist()
{
    stat64 st;
    if (stat("/data/done", &st) == -ENOENT) {
        mkdir("/data", 0755);
        mkdir("/data/sub", 0700);
        int bad = 0;
        for (const pfile& f : persist_files) {
            const char* path = f.path;
            if (!strcmp(path, "/data/renamed"))
                path = "/data/tmpname";
            if (make_file(path, f.id, f.size))
                bad++;
        }
        bad += rename("/data/tmpname", "/data/renamed") != 0;
        bad += symlink("sub/deep", "/data/link") != 0;
        // A truncated file: written long, cut back.
        int fd = open("/data/cut", O_RDWR | O_CREAT | O_TRUNC);
        fill_pattern(17, 0, buf, 30000);
        bad += fd < 0 || write_all(fd, buf, 30000) || ftruncate(fd, 4097) || fsync(fd);
        close(fd);
        fd = open("/data/done", O_WRONLY | O_CREAT);
        bad += fd < 0 || fsync(fd);
        close(fd);
        printf("ubifs-test: persist written, %d errors\n", bad);
        return;
    }
    int bad = 0;
    for (const pfile& f : persist_files)
        if (!check_file(f.path, f.id, f.size)) {
            printf("ubifs-test: persist bad %s\n", f.path);
            bad++;
        }
    if (!check_file("/data/cut", 17, 4097)) {
        printf("ubifs-test: persist bad /data/cut\n");
        bad++;
    }
    if (stat("/data/tmpname", &st) != -ENOENT)
        bad++;
    char t[16];
    if (readlink("/data/link", t, sizeof(t)) != 8 || memcmp(t, "sub/deep", 8))
        bad++;
    printf("ubifs-test: persist checked, %d errors\n", bad);
}

// A file unlinked while open when the boot ends, after a commit wrote it to
// the orphan area, beside the files of the persistence test ("orphan"; with
// "orphan-closed" the file is closed before it is unlinked).  Later boots
// check those files, and the first of them writes one more that the boots
// after it check.
void mode_orphan(bool keep_open)
{
    stat64 st;
    if (stat("/data/done", &st) == -ENOENT) {
        mode_persist();
        int bad = make_file("/o", 22, 20000) != 0;
        int fd = open("/o", O_RDONLY);
        bad += fd < 0;
        if (!keep_open)
            bad += close(fd) != 0;
        bad += unlink("/o") != 0;
        sys(fnr::sync);
        printf("ubifs-test: orphan written, %d errors\n", bad);
        return;
    }
    mode_persist();
    if (stat("/data/after", &st) == -ENOENT) {
        int bad = make_file("/data/after", 23, 50000) != 0;
        sys(fnr::sync);
        printf("ubifs-test: orphan after written, %d errors\n", bad);
        return;
    }
    printf("ubifs-test: orphan checked, %d errors\n", check_file("/data/after", 23, 50000) ? 0 : 1);
}

// Writes that reach a page of a shared mapping of /pin/m through a pin of
// the page (direct reads, synchronous and asynchronous, /proc/self/mem)
// and through a plain copy (vmsplice from a pipe), while a child on the
// other CPU fsyncs the file:
// the fsync may write the page back between the pin and the write, so
// that the write dirties a clean page.
namespace pin {
constexpr long umount2 = 4052, setgid = 4046, prctl = 4192, pread64 = 4200, pwrite64 = 4201,
               sched_setaffinity = 4239, io_setup = 4241, io_destroy = 4242, io_getevents = 4243,
               io_submit = 4244, vmsplice = 4307, pipe2 = 4328;
constexpr int O_DIRECT = 0x8000, PR_SET_DUMPABLE = 4;
constexpr u32 PAGE = 4096, MAP_PAGES = 16, MAP_LEN = MAP_PAGES * PAGE, SRC_PAGES = 64, DIO_PAGES = 4;
constexpr int ROUNDS = 5, STEPS = 200, FILE_ID = 60, DIO_ID = 61, MEM_ID = 62, SPLICE_ID = 63;
constexpr unsigned NOBODY = 65534;

enum class via { direct_read, async_read, proc_mem, vmsplice };

// The records of asynchronous I/O.
struct iocb {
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
static_assert(sizeof(iocb) == 64);
struct io_event {
    u64 data, obj;
    long long res, res2;
};
static_assert(sizeof(io_event) == 32);

struct op {
    via how;
    u32 page, pages, src;  // first page of the mapping, pages, source page
};

op step(int round, int i)
{
    constexpr via ways[] = {via::direct_read, via::proc_mem, via::vmsplice, via::async_read};
    via how = ways[i % 4];
    bool read = how == via::direct_read || how == via::async_read;
    return {how, u32(i * 5 + round) % (MAP_PAGES - DIO_PAGES + 1), read ? DIO_PAGES : 1,
            u32(round * 7 + i * 3) % (SRC_PAGES - DIO_PAGES + 1)};
}

// Byte k of page m of the file is pattern(id[m], base[m] + k).
struct expected {
    int id[MAP_PAGES];
    u32 base[MAP_PAGES];

    expected()
    {
        for (u32 m = 0; m < MAP_PAGES; m++)
            id[m] = FILE_ID, base[m] = m * PAGE;
    }
    void apply(const op& o)
    {
        for (u32 p = 0; p < o.pages; p++) {
            id[o.page + p] = o.how == via::proc_mem ? MEM_ID : o.how == via::vmsplice ? SPLICE_ID : DIO_ID;
            base[o.page + p] = (o.src + p) * PAGE;
        }
    }
    // Bytes of the file that differ.
    int check(const char* path) const
    {
        static unsigned char got[MAP_LEN];
        int n = read_file(path, got, MAP_LEN);
        if (n != (int)MAP_LEN)
            return MAP_LEN;
        int bad = 0;
        for (u32 m = 0; m < MAP_PAGES; m++)
            for (u32 k = 0; k < PAGE; k++)
                bad += got[m * PAGE + k] != pattern(id[m], base[m] + k);
        return bad;
    }
};

void on_cpu(int cpu)
{
    unsigned long mask = 1ul << cpu;
    sys(sched_setaffinity, 0, sizeof(mask), (long)&mask);
}

// A child that fsyncs fd on the other CPU without end, this process on
// the first; stop() ends it.
pid_t fsync_on_cpu1(int fd)
{
    pid_t child = fork();
    if (child == 0) {
        on_cpu(1);
        for (;;)
            fsync(fd);
    }
    on_cpu(0);
    return child;
}

void stop(pid_t child)
{
    int st;
    kill(child, SIGKILL);
    waitpid(child, &st, 0);
}

// The completion of an asynchronous read comes once its pages are dirty
// again: its result is the whole length only if they will reach the file.
bool async_read(unsigned long ctx, int src_fd, unsigned char* at, const op& o)
{
    iocb cb = {};
    cb.fd = src_fd;
    cb.buf = (unsigned long)at;
    cb.nbytes = o.pages * PAGE;
    cb.offset = o.src * PAGE;
    iocb* cbs[1] = {&cb};
    io_event ev = {};
    return sys(io_submit, ctx, 1, (long)cbs) == 1 && sys(io_getevents, ctx, 1, 1, (long)&ev, 0) == 1 &&
           ev.res == (long long)(o.pages * PAGE);
}

int write_through(int mem_fd, const op& o, unsigned char* map, int src_fd, unsigned long ctx, int pipe_fds[2])
{
    unsigned char* at = map + o.page * PAGE;
    if (o.how == via::direct_read)
        return sys(pread64, src_fd, (long)at, o.pages * PAGE, 0, (long)(o.src * PAGE), 0) == (int)(o.pages * PAGE);
    if (o.how == via::async_read)
        return async_read(ctx, src_fd, at, o);
    static unsigned char chunk[PAGE];
    fill_pattern(o.how == via::proc_mem ? MEM_ID : SPLICE_ID, o.src * PAGE, chunk, PAGE);
    if (o.how == via::proc_mem)
        return sys(pwrite64, mem_fd, (long)chunk, PAGE, 0, (long)at, 0) == (int)PAGE;
    struct {
        void* base;
        size_t len;
    } iov = {at, PAGE};
    return write(pipe_fds[1], chunk, PAGE) == (int)PAGE && sys(vmsplice, pipe_fds[0], (long)&iov, 1, 0) == (int)PAGE;
}

// One round as the ordinary user: the mapping written STEPS times while
// the child fsyncs; false when a write failed or the file is not as
// written.
bool run_round(int r, expected* want)
{
    int fd = open("/pin/m", O_RDWR), src = open("/ext/src", O_RDONLY | O_DIRECT), mem = open("/proc/self/mem", O_RDWR);
    int pipe_fds[2];
    unsigned long ctx = 0;
    if (fd < 0 || src < 0 || mem < 0 || sys(pipe2, (long)pipe_fds, 0) || sys(io_setup, 1, (long)&ctx)) {
        printf("ubifs-test: pin open %d %d %d\n", fd, src, mem);
        return false;
    }
    auto* map = static_cast<unsigned char*>(mmap(nullptr, MAP_LEN, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (mmap_failed(map))
        return false;
    pid_t child = fsync_on_cpu1(fd);
    int failed_writes = 0;
    for (int i = 0; i < STEPS; i++) {
        op o = step(r, i);
        if (write_through(mem, o, map, src, ctx, pipe_fds))
            want->apply(o);
        else
            failed_writes++;
    }
    stop(child);
    bool ok = munmap(map, MAP_LEN) == 0 && fsync(fd) == 0 && sys(io_destroy, ctx) == 0;
    close(fd);
    close(src);
    close(mem);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    int bad = want->check("/pin/m");
    if (failed_writes || bad || !ok)
        printf("ubifs-test: pin round %d: %d writes failed, %d bytes differ\n", r, failed_writes, bad);
    return !failed_writes && !bad && ok;
}

// On the volume the same user filled: a store through the mapping into a
// page that write-back cleaned ends in SIGBUS, and direct reads into the
// mapping while the child fsyncs land or fail; the file holds what landed.
// The exit status: 0, or 1 when no store ended in SIGBUS, 2 when the file
// is not as written.
int full_round(expected* want)
{
    int fd = open("/pin/m", O_RDWR), src = open("/ext/src", O_RDONLY | O_DIRECT),
        fill = open("/pin/fill", O_WRONLY | O_TRUNC);
    if (fd < 0 || src < 0 || fill < 0)
        return 1;
    auto* map = static_cast<unsigned char*>(mmap(nullptr, MAP_LEN, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (mmap_failed(map))
        return 1;
    // Bytes that do not compress, so that the volume fills in a few MiB;
    // until a store fails, as what the volume can hold moves a little with
    // its commits.
    static unsigned char chunk[PAGE];
    u32 x = 0x9e3779b9;
    int store = -1, stores = 0;
    for (; stores < 8 && store != SIGBUS; stores++) {
        for (;;) {
            for (u32 k = 0; k < PAGE; k += 4) {
                x ^= x << 13, x ^= x >> 17, x ^= x << 5;
                memcpy(chunk + k, &x, 4);
            }
            if (write(fill, chunk, PAGE) != (int)PAGE)
                break;
        }
        fsync(fill);
        fsync(fd);
        pid_t child = fork();
        if (child == 0) {
            // The byte the page holds, stored again.
            volatile unsigned char* at = map + 3 * PAGE + 7;
            *at = *at;
            exit_(0);
        }
        int st = 0;
        waitpid(child, &st, 0);
        store = wifsignaled(st) ? wtermsig(st) : -1;
    }
    pid_t child = fsync_on_cpu1(fd);
    int landed = 0, refused = 0;
    for (int i = 0; i < STEPS; i++) {
        op o = {via::direct_read, u32(i * 5) % MAP_PAGES, 1, u32(i * 3) % SRC_PAGES};
        if (sys(pread64, src, (long)(map + o.page * PAGE), PAGE, 0, (long)(o.src * PAGE), 0) == (int)PAGE)
            want->apply(o), landed++;
        else
            refused++;
    }
    stop(child);
    munmap(map, MAP_LEN);
    close(fd);
    close(src);
    close(fill);
    int bad = want->check("/pin/m");
    printf("ubifs-test: pin full: %d stores, the last %s, %d direct reads landed, %d refused, %d bytes differ\n",
           stores, store == SIGBUS ? "SIGBUS" : "not SIGBUS", landed, refused, bad);
    return store != SIGBUS ? 1 : bad ? 2 : 0;
}

}  // namespace pin

void mode_pin()
{
    using namespace pin;
    stat64 st;
    if (stat("/dev/sda", &st))
        mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
    mount("proc", "/proc", "proc", 0, nullptr);
    // The report goes through the kernel log, so that the messages of the
    // second volume's mounts do not cut its lines.
    int k = open("/dev/kmsg", O_WRONLY);
    if (k >= 0) {
        sys(fnr::dup2, k, 1);
        close(k);
    }
    mkdir("/ext", 0755);
    mkdir("/pin", 0755);
    int ext = mount("/dev/sda", "/ext", "ext4", 0, nullptr);
    int data = mount("ubi0:data", "/pin", "ubifs", 0, nullptr);
    int made = make_file("/ext/src", DIO_ID, SRC_PAGES * PAGE) | make_file("/pin/m", FILE_ID, MAP_LEN) |
               make_file("/pin/fill", FILE_ID, 0);
    made |= sys(fnr::chown_, (long)"/pin/m", NOBODY, NOBODY) | sys(fnr::chown_, (long)"/pin/fill", NOBODY, NOBODY);
    printf("ubifs-test: pin mounts %d %d, files %d\n", ext, data, made);
    if (ext || data || made)
        return;
    pid_t worker = fork();
    if (worker == 0) {
        // Its own /proc/self/mem stays open to it.
        if (sys(setgid, NOBODY) || sys(fnr::setuid, NOBODY) || sys(prctl, PR_SET_DUMPABLE, 1))
            exit_(2);
        expected want;
        for (int r = 0; r < ROUNDS; r++)
            if (!run_round(r, &want))
                exit_(1);
        exit_(0);
    }
    int status = -1;
    waitpid(worker, &status, 0);
    // The same steps, all of them done.
    expected want;
    for (int r = 0; r < ROUNDS; r++)
        for (int i = 0; i < STEPS; i++)
            want.apply(step(r, i));
    int first = sys(umount2, (long)"/pin", 0);
    int again = mount("ubi0:data", "/pin", "ubifs", 0, nullptr);
    int bad = again ? -1 : want.check("/pin/m");
    int full = -1;
    if (!again && !(worker = fork())) {
        if (sys(setgid, NOBODY) || sys(fnr::setuid, NOBODY))
            exit_(3);
        exit_(full_round(&want));
    }
    if (!again)
        waitpid(worker, &full, 0);
    int second = again ? -1 : sys(umount2, (long)"/pin", 0);
    sys(umount2, (long)"/ext", 0);
    printf("ubifs-test: pin %d rounds of %d writes as uid %u: status %d, umount %d, remount %d, %d bytes differ, "
           "full %d, umount %d\n",
           ROUNDS, STEPS, NOBODY, status, first, again, bad, full, second);
}

// A filesystem first mounted read-only: switched to read-write it writes a
// file; the next boot finds it. The size is printed around the switch.
void mode_grow()
{
    statfs64 sf;
    stat64 st;
    if (stat("/grown", &st) == 0) {
        if (statfs("/", &sf) == 0)
            printf("ubifs-test: grow blocks %llu\n", sf.f_blocks);
        printf("ubifs-test: grow %s\n", check_file("/grown", 20, 3000) ? "checked" : "lost");
        return;
    }
    if (statfs("/", &sf) == 0)
        printf("ubifs-test: grow blocks %llu\n", sf.f_blocks);
    if (mount(nullptr, "/", nullptr, MS_REMOUNT, nullptr) || make_file("/grown", 20, 3000)) {
        printf("ubifs-test: grow failed\n");
        return;
    }
    // The switch starts the background thread, whose greeting on the
    // console would cut the next line if it came while that is sent.
    long settle[2] = {0, 20000000};
    sys(nr::nanosleep, (long)settle, 0);
    if (statfs("/", &sf) == 0)
        printf("ubifs-test: grow blocks %llu\n", sf.f_blocks);
    printf("ubifs-test: grow written\n");
}

// The power-cut load: files l0..l9 go through create, append, rename over,
// truncation, unlink, large and small writes; each completed fsync is
// printed with the file's size.
const char* lname(int id)
{
    static char name[16];
    snprintf(name, sizeof(name), "/load/l%d", id);
    return name;
}

u32 lsize[10];

int load_write(int id, u32 from, u32 to, bool sync_it)
{
    int fd = open(lname(id), O_WRONLY | O_CREAT);
    if (fd < 0)
        return fd;
    if (lseek(fd, from, 0) != (int)from) {
        close(fd);
        return -1;
    }
    for (u32 off = from; off < to;) {
        u32 n = to - off > 8192 ? 8192 : to - off;
        fill_pattern(id, off, buf, n);
        int err = write_all(fd, buf, n);
        if (err) {
            close(fd);
            return err;
        }
        off += n;
    }
    lsize[id] = to > lsize[id] ? to : lsize[id];
    int err = 0;
    if (sync_it) {
        err = fsync(fd);
        if (!err)
            printf("ubifs-test: synced %d %u\n", id, lsize[id]);
    }
    close(fd);
    return err;
}

void mode_load()
{
    mkdir("/load", 0755);
    unsigned seed = 12345;
    auto rnd = [&seed](unsigned n) {
        seed = seed * 1103515245 + 12345;
        return (seed >> 16) % n;
    };
    for (int id = 0; id < 10; id++)
        unlink(lname(id));
    sys(fnr::sync);
    printf("ubifs-test: load start\n");
    for (int step = 0; step < 400; step++) {
        int id = rnd(10);
        int op = rnd(6);
        printf("ubifs-test: begin %d %d\n", id, op);
        switch (op) {
        case 0:  // small append, synced
            load_write(id, lsize[id], lsize[id] + 1 + rnd(300), true);
            break;
        case 1:  // large append, maybe synced
            load_write(id, lsize[id], lsize[id] + 5000 + rnd(40000), rnd(2));
            break;
        case 2: {  // truncate down and sync
            int fd = open(lname(id), O_WRONLY);
            if (fd >= 0) {
                lsize[id] = lsize[id] / 2;
                if (!ftruncate(fd, lsize[id]) && !fsync(fd))
                    printf("ubifs-test: synced %d %u\n", id, lsize[id]);
                close(fd);
            }
            break;
        }
        case 3:  // unlink
            unlink(lname(id));
            lsize[id] = 0;
            printf("ubifs-test: unlinked %d\n", id);
            break;
        case 4: {  // rewrite through a fsync'd temporary name, rename over, fsync the directory
            int fd = open("/load/tmp", O_WRONLY | O_CREAT | O_TRUNC);
            u32 n = rnd(20000);
            u32 off = 0;
            while (fd >= 0 && off < n) {
                u32 k = n - off > 8192 ? 8192 : n - off;
                fill_pattern(id, off, buf, k);
                write_all(fd, buf, k);
                off += k;
            }
            if (fd >= 0 && !fsync(fd)) {
                close(fd);
                if (!rename("/load/tmp", lname(id))) {
                    // The directory's fsync completes the idiom.
                    int dir = open("/load", O_RDONLY);
                    lsize[id] = n;
                    if (dir >= 0 && !fsync(dir))
                        printf("ubifs-test: renamed %d %u\n", id, n);
                    if (dir >= 0)
                        close(dir);
                }
            } else if (fd >= 0)
                close(fd);
            break;
        }
        default:  // sync the whole filesystem
            sys(fnr::sync);
            break;
        }
    }
    printf("ubifs-test: load done\n");
}

void mode_verify()
{
    for (int id = 0; id < 10; id++) {
        stat64 st;
        const char* p = lname(id);
        if (stat(p, &st)) {
            printf("ubifs-test: file %d absent\n", id);
            continue;
        }
        int fd = open(p, O_RDONLY);
        u32 off = 0, bad_at = 0, zeros = 0;
        bool good = fd >= 0;
        while (fd >= 0) {
            int r = read(fd, buf, sizeof(buf));
            if (r < 0)
                good = false;
            if (r <= 0)
                break;
            for (int k = 0; k < r; k++)
                if (buf[k] != pattern(id, off + k)) {
                    if (good)
                        bad_at = off + k;
                    good = false;
                    zeros += buf[k] == 0;
                }
            off += r;
        }
        if (fd >= 0)
            close(fd);
        if (good)
            printf("ubifs-test: file %d size %lld read %u good\n", id, st.st_size, off);
        else
            printf("ubifs-test: file %d size %lld read %u BAD from %u, %u zero bytes\n", id, st.st_size, off,
                   bad_at, zeros);
    }
}

}  // namespace

int main(int, char**, char**)
{
    crc_init();
    char mode[32];
    if (read_text("/etc/mode", mode, sizeof(mode)) < 0) {
        printf("ubifs-test: no /etc/mode\n");
        return 1;
    }
    for (char* p = mode; *p; p++)
        if (*p == '\n')
            *p = 0;
    printf("ubifs-test: mode %s\n", mode);
    if (!strcmp(mode, "tree"))
        mode_tree();
    else if (!strcmp(mode, "persist"))
        mode_persist();
    else if (!strcmp(mode, "ops"))
        mode_ops();
    else if (!strcmp(mode, "grow"))
        mode_grow();
    else if (!strcmp(mode, "load")) {
        // After a power cut the same image boots again: then check.
        stat64 st;
        if (stat("/load", &st) == 0) {
            // Recovery after a cut can leave a long backlog of kernel
            // messages that another CPU is still printing: the report goes
            // through the kernel log, so that its lines come out whole and
            // after the messages of the mount.
            int k = open("/dev/kmsg", O_WRONLY);
            if (k >= 0) {
                sys(fnr::dup2, k, 1);
                close(k);
            }
            mode_verify();
        }
        else
            mode_load();
    }
    else if (!strcmp(mode, "verify"))
        mode_verify();
    else if (!strcmp(mode, "walk"))
        mode_walk();
    else if (!strcmp(mode, "collide"))
        mode_collide();
    else if (!strcmp(mode, "xattr"))
        mode_xattr();
    else if (!strcmp(mode, "alias"))
        mode_alias();
    else if (!strcmp(mode, "links"))
        mode_links();
    else if (!strcmp(mode, "evict"))
        mode_evict();
    else if (!strcmp(mode, "orphan") || !strcmp(mode, "orphan-closed"))
        mode_orphan(!strcmp(mode, "orphan"));
    else if (!strcmp(mode, "pin"))
        mode_pin();
    // The boot ends with the dying init; the host reads the lines above.
    printf("ubifs-test: end\n");
    return 0;
}
