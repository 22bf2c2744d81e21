// ext4 volumes made by mke2fs, written by the kernel: on each image (with
// and without a journal, 1 KiB and 4 KiB blocks, extents and indirect
// maps) files are created, written through delayed allocation, grown past
// the inode's own map, truncated, punched, preallocated, fsync'd, renamed,
// unlinked while open, linked, a directory grows into its hashed index;
// the volume is remounted read-only and mounted again to read it all back.
// An ordinary user's changes to set-id programs on it drop their bits, and
// its new files keep set-group-ID only for a group of its own, also when
// remounted with grpid (setid_checks.h).
// After the unmount the image's non-zero blocks go out on the second
// serial port, so that the host can check it with e2fsck and debugfs.
// Run as /init; each image is one case in a child of its own.  With "sata"
// on the command line the same load runs on /dev/sda1 of a SATA disk with
// a directory of thousands of entries, and the host reads the disk image
// itself; with "sata-cut" files are written and fsync'd until the power
// fails, and "sata-replay" mounts the volume again after the cut;
// "sata-churn" runs a seeded mix of file operations until the power fails.
#include "../rt/utest.h"
#include "setid_pins.h"

namespace {

using namespace utest;

constexpr long NR_UNLINK = 4010, NR_RENAME = 4038, NR_MKDIR = 4039, NR_RMDIR = 4040, NR_LSEEK = 4019,
               NR_UMOUNT2 = 4052, NR_IOCTL = 4054, NR_SYMLINK = 4083, NR_READLINK = 4085, NR_FTRUNCATE = 4093,
               NR_FSYNC = 4118, NR_LINK = 4009, NR_GETDENTS64 = 4219, NR_FALLOCATE = 4320;
constexpr int ENOENT = 2, EROFS = 30, EOPNOTSUPP = 122, O_DIRECT = 0x8000;
constexpr unsigned LOOP_SET_FD = 0x4C00, LOOP_CLR_FD = 0x4C01;
constexpr unsigned TCGETS = 0x540d, TCSETS = 0x540e;
constexpr unsigned FS_IOC_FIEMAP = 0xc020660b;
constexpr long MS_RDONLY = 1, MS_REMOUNT = 32;

struct image {
    const char* path;
    const char* options;  // mount data
    bool extents;         // new files are extent-mapped
    bool delalloc;
};

const image images[] = {
    {"/images/rw4k.img", "", true, true},
    {"/images/rw1k-nojournal.img", "", true, true},
    {"/images/rw1k-indirect.img", "", false, true},
    {"/images/rw4k-writeback.img", "data=writeback,nodelalloc", true, false},
};

unsigned char pattern(long k, int seed) { return (unsigned char)(k * 7 + k / 1024 + seed); }

int mount(const char* src, const char* dir, const char* type, long flags = 0, const char* data = nullptr)
{
    return sys(nr::mount, (long)src, (long)dir, (long)type, flags, (long)data);
}
int umount(const char* dir) { return sys(NR_UMOUNT2, (long)dir, 0); }
int mkdir(const char* path) { return sys(NR_MKDIR, (long)path, 0755); }
int unlink(const char* path) { return sys(NR_UNLINK, (long)path); }
int rename(const char* from, const char* to) { return sys(NR_RENAME, (long)from, (long)to); }
long lseek(int fd, long off) { return sys(NR_LSEEK, fd, off, 0); }
int fsync(int fd) { return sys(NR_FSYNC, fd); }
int ftruncate(int fd, long len) { return sys(NR_FTRUNCATE, fd, len); }
int fallocate(int fd, int mode, long off, long len) { return sys(NR_FALLOCATE, fd, mode, off, 0, len, 0); }

// Writes [from, to) of a pattern file in pieces of an odd size.
bool write_pattern(int fd, long from, long to, int seed)
{
    static unsigned char buf[3000];
    if (lseek(fd, from) != from)
        return false;
    for (long pos = from; pos < to;) {
        int n = to - pos < (long)sizeof buf ? (int)(to - pos) : (int)sizeof buf;
        for (int k = 0; k < n; k++)
            buf[k] = pattern(pos + k, seed);
        if (write(fd, buf, n) != n)
            return false;
        pos += n;
    }
    return true;
}

// Whether the file holds expect(k) at every byte k and has this size.
template <typename F>
bool file_matches(const char* path, long size, F expect)
{
    static unsigned char buf[4096];
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return false;
    long pos = 0;
    for (;;) {
        int n = read(fd, buf, sizeof buf);
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        for (int k = 0; k < n; k++)
            if (buf[k] != expect(pos + k)) {
                printf("    %s: byte %ld is %u, not %u\n", path, pos + k, buf[k], expect(pos + k));
                close(fd);
                return false;
            }
        pos += n;
    }
    close(fd);
    return pos == size;
}

bool file_is(const char* path, const char* text)
{
    static char buf[256];
    return slurp(path, buf, sizeof buf) == (int)strlen(text) && strcmp(buf, text) == 0;
}

bool put_file(const char* path, const char* text)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    bool ok = write(fd, text, strlen(text)) == (ssize_t)strlen(text);
    return close(fd) == 0 && ok;
}

int count_entries(const char* path)
{
    static char buf[2048];
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    int count = 0;
    for (;;) {
        int n = sys(NR_GETDENTS64, fd, (long)buf, sizeof buf);
        if (n < 0) {
            close(fd);
            return -1;
        }
        if (n == 0)
            break;
        for (int off = 0; off < n; off += *(unsigned short*)(buf + off + 16))
            count++;
    }
    close(fd);
    return count;
}

// The extent map of a file: its records go to ext[], the count is returned.
struct fiemap_req {
    unsigned long long start, length;
    unsigned flags, mapped, count, reserved;
    struct {
        unsigned long long logical, physical, length, reserved64[2];
        unsigned flags, reserved[3];
    } ext[16];
};
static_assert(sizeof(fiemap_req) == 32 + 16 * 56);

int fiemap(const char* path, fiemap_req* req, unsigned flags = 0)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    memset(req, 0, sizeof *req);
    req->length = ~0ULL;
    req->flags = flags;
    req->count = 16;
    int err = sys(NR_IOCTL, fd, FS_IOC_FIEMAP, (long)req);
    close(fd);
    return err < 0 ? err : (int)req->mapped;
}

constexpr unsigned FIEMAP_EXTENT_LAST = 0x1, FIEMAP_EXTENT_DELALLOC = 0x4, FIEMAP_EXTENT_UNWRITTEN = 0x800;

// Entries made in /mnt/many; every third goes again.
int many_entries = 500;

constexpr long BIG = 700 * 1024, TRUNC_AT = 100000, TRUNC_TO = 150000, PUNCH_FROM = 20000,
               PUNCH_TO = 120000, PUNCHED = 200 * 1024;

// Everything written to a fresh volume; checked again after the remount.
int write_volume(const image& im, int blocksize)
{
    int fd;
    fiemap_req fm;

    // Delayed data is reported as such before writeback places it.
    fd = open("/mnt/big.bin", O_RDWR | O_CREAT | O_TRUNC, 0644);
    CHECK(fd >= 0 && write_pattern(fd, 0, BIG, 1));
    int n = fiemap("/mnt/big.bin", &fm);
    if (im.delalloc && !im.extents) {
        // The block-map walker sees only blocks on disk.
        CHECK(n == 0);
    } else {
        CHECK(n >= 1 && (fm.ext[n - 1].flags & FIEMAP_EXTENT_LAST));
        if (im.delalloc)
            CHECK(fm.ext[0].flags & FIEMAP_EXTENT_DELALLOC && fm.ext[0].physical == 0);
    }
    CHECK(fsync(fd) == 0 && close(fd) == 0);
    n = fiemap("/mnt/big.bin", &fm);
    unsigned long long mapped = 0;
    for (int k = 0; k < n && k < 16; k++) {
        CHECK(!(fm.ext[k].flags & FIEMAP_EXTENT_DELALLOC) && fm.ext[k].physical != 0);
        mapped += fm.ext[k].length;
    }
    CHECK(n >= 1 && n <= 16 && (fm.ext[n - 1].flags & FIEMAP_EXTENT_LAST));
    CHECK(mapped >= (unsigned long long)BIG);

    // The request's own rules: a length of 0 and an array past 32 bits
    // are refused, flags the filesystem does not know come back marked,
    // and a count of 0 only counts.
    struct {
        unsigned long long length;
        unsigned flags, count;
        int result;  // an error, or 1 for "at least the extents seen"
    } const asks[] = {
        {0, 0, 16, -22}, {~0ULL, 0, 76695845, -22}, {~0ULL, 0x4, 16, -51}, {~0ULL, 0, 0, 1},
    };
    for (const auto& a : asks) {
        fd = open("/mnt/big.bin", O_RDONLY);
        memset(&fm, 0, sizeof fm);
        fm.length = a.length;
        fm.flags = a.flags;
        fm.count = a.count;
        int err = sys(NR_IOCTL, fd, FS_IOC_FIEMAP, (long)&fm);
        close(fd);
        if (a.result < 0)
            CHECK(err == a.result && (a.result != -51 || fm.flags == a.flags));
        else
            CHECK(err == 0 && (int)fm.mapped >= n && fm.ext[0].length == 0);
    }

    // One block in every other one: more runs than the inode's own map
    // holds.
    fd = open("/mnt/frag.bin", O_RDWR | O_CREAT, 0644);
    CHECK(fd >= 0);
    static unsigned char block[4096];
    for (int k = 0; k < 40; k++) {
        memset(block, k + 1, blocksize);
        CHECK(lseek(fd, 2L * k * blocksize) == 2L * k * blocksize && write(fd, block, blocksize) == blocksize);
    }
    CHECK(fsync(fd) == 0 && close(fd) == 0);

    // Truncated into the middle of a block, then extended with a hole.
    fd = open("/mnt/trunc.bin", O_RDWR | O_CREAT, 0644);
    CHECK(fd >= 0 && write_pattern(fd, 0, 300 * 1024, 2) && fsync(fd) == 0);
    CHECK(ftruncate(fd, TRUNC_AT) == 0 && ftruncate(fd, TRUNC_TO) == 0 && close(fd) == 0);

    // A punched hole reads as zeroes and gives its blocks back.
    fd = open("/mnt/punch.bin", O_RDWR | O_CREAT, 0644);
    CHECK(fd >= 0 && write_pattern(fd, 0, PUNCHED, 3) && fsync(fd) == 0);
    stat64 before, after;
    CHECK(stat("/mnt/punch.bin", &before) == 0);
    CHECK(fallocate(fd, 3, PUNCH_FROM, PUNCH_TO - PUNCH_FROM) == 0 && close(fd) == 0);
    CHECK(stat("/mnt/punch.bin", &after) == 0 && after.st_size == PUNCHED);
    CHECK(after.st_blocks + (PUNCH_TO - PUNCH_FROM - 2 * blocksize) / 512 <= before.st_blocks);

    // Preallocation: unwritten blocks read as zeroes until written.
    fd = open("/mnt/prealloc.bin", O_RDWR | O_CREAT, 0644);
    CHECK(fd >= 0);
    if (im.extents) {
        CHECK(fallocate(fd, 0, 0, 65536) == 0 && fallocate(fd, 1, 65536, 65536) == 0);
        CHECK(stat("/mnt/prealloc.bin", &after) == 0 && after.st_size == 65536 && after.st_blocks >= 256);
        CHECK(fiemap("/mnt/prealloc.bin", &fm) >= 1 && (fm.ext[0].flags & FIEMAP_EXTENT_UNWRITTEN));
        CHECK(fallocate(fd, 4, 0, 4096) == -EOPNOTSUPP);
    } else {
        CHECK(fallocate(fd, 0, 0, 65536) == -EOPNOTSUPP && ftruncate(fd, 65536) == 0);
    }
    CHECK(write_pattern(fd, 4096, 5096, 4) && fsync(fd) == 0 && close(fd) == 0);

    // Direct I/O past the end grows the file by exactly what was written.
    static unsigned char dbuf[8192 + 4096];
    unsigned char* aligned = (unsigned char*)(((unsigned long)dbuf + 4095) & ~4095ul);
    for (int k = 0; k < 8192; k++)
        aligned[k] = pattern(k, 6);
    fd = open("/mnt/direct.bin", O_RDWR | O_CREAT | O_DIRECT, 0644);
    CHECK(fd >= 0 && lseek(fd, 8192) == 8192 && write(fd, aligned, 8192) == 8192);
    memset(aligned, 0, 8192);
    CHECK(lseek(fd, 8192) == 8192 && read(fd, aligned, 8192) == 8192 && aligned[8191] == pattern(8191, 6));
    CHECK(close(fd) == 0 && stat("/mnt/direct.bin", &after) == 0 && after.st_size == 16384);

    // A direct overwrite whose source faults at its fourth page ends short
    // there; the blocks behind the fault keep the file's data.
    constexpr long OVER = 8 * 4096, FAULT_AT = 3 * 4096;
    fd = open("/mnt/fault-source.bin", O_RDWR | O_CREAT, 0644);
    CHECK(fd >= 0 && write_pattern(fd, 0, 2 * OVER, 7) && fsync(fd) == 0 && close(fd) == 0);
    auto* src = (unsigned char*)mmap(nullptr, OVER, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK(!mmap_failed(src));
    for (long k = 0; k < OVER; k++)
        src[k] = pattern(k, 8);
    CHECK(munmap(src + FAULT_AT, 4096) == 0);
    fd = open("/mnt/fault-source.bin", O_RDWR | O_DIRECT);
    CHECK(fd >= 0);
    long wrote = write(fd, src, OVER);
    CHECK(close(fd) == 0);
    munmap(src, OVER);
    fd = open("/mnt/fault-source.bin", O_RDONLY);
    static unsigned char back[2 * OVER];
    CHECK(fd >= 0 && read(fd, back, sizeof back) == (long)sizeof back && close(fd) == 0);
    if (wrote != FAULT_AT) {
        printf("fault-source: the direct write returned %ld, not %ld\n", wrote, FAULT_AT);
        return 1;
    }
    for (long k = 0; k < 2 * OVER; k++)
        if (back[k] != pattern(k, k < FAULT_AT ? 8 : 7)) {
            printf("fault-source: byte %ld reads %02x, not %02x\n", k, back[k], pattern(k, k < FAULT_AT ? 8 : 7));
            return 1;
        }

    // Names: renames within and across directories and over a file, a
    // hard link, links of both kinds, an emptied directory removed.
    CHECK(put_file("/mnt/small.txt", "hello, writer\n") && mkdir("/mnt/dir1") == 0);
    CHECK(rename("/mnt/small.txt", "/mnt/dir1/renamed.txt") == 0);
    CHECK(put_file("/mnt/a", "A\n") && put_file("/mnt/b", "B\n") && rename("/mnt/a", "/mnt/b") == 0);
    CHECK(sys(NR_LINK, (long)"/mnt/b", (long)"/mnt/dir1/b-link") == 0);
    CHECK(sys(NR_SYMLINK, (long)"dir1/renamed.txt", (long)"/mnt/short") == 0);
    static char longname[120];
    memset(longname, 'x', 100);
    longname[100] = 0;
    CHECK(sys(NR_SYMLINK, (long)longname, (long)"/mnt/long") == 0);
    CHECK(mkdir("/mnt/gone") == 0 && sys(NR_RMDIR, (long)"/mnt/gone") == 0);

    // Unlinked while open: the orphan keeps its data until the close.
    fd = open("/mnt/orphan", O_RDWR | O_CREAT, 0644);
    CHECK(fd >= 0 && write_pattern(fd, 0, 50000, 5) && unlink("/mnt/orphan") == 0);
    CHECK(write_pattern(fd, 50000, 80000, 5) && fsync(fd) == 0);
    CHECK(lseek(fd, 0) == 0);
    static unsigned char buf[1000];
    CHECK(read(fd, buf, sizeof buf) == (int)sizeof buf && buf[999] == pattern(999, 5) && close(fd) == 0);

    // A directory past one block is indexed; some names go again.
    CHECK(mkdir("/mnt/many") == 0);
    char path[64], text[16];
    for (int k = 0; k < many_entries; k++) {
        snprintf(path, sizeof path, "/mnt/many/entry-with-a-longer-name-%d", k);
        snprintf(text, sizeof text, "%d\n", k);
        CHECK(put_file(path, text));
    }
    for (int k = 0; k < many_entries; k += 3) {
        snprintf(path, sizeof path, "/mnt/many/entry-with-a-longer-name-%d", k);
        CHECK(unlink(path) == 0);
    }
    return 0;
}

int check_volume(const image& im, int blocksize)
{
    CHECK(file_matches("/mnt/big.bin", BIG, [](long k) { return pattern(k, 1); }));
    CHECK(file_matches("/mnt/frag.bin", 79L * blocksize, [blocksize](long k) {
        long b = k / blocksize;
        return (unsigned char)(b % 2 ? 0 : b / 2 + 1);
    }));
    CHECK(file_matches("/mnt/trunc.bin", TRUNC_TO,
                       [](long k) { return k < TRUNC_AT ? pattern(k, 2) : (unsigned char)0; }));
    CHECK(file_matches("/mnt/punch.bin", PUNCHED, [](long k) {
        return k >= PUNCH_FROM && k < PUNCH_TO ? (unsigned char)0 : pattern(k, 3);
    }));
    CHECK(file_matches("/mnt/prealloc.bin", 65536,
                       [](long k) { return k >= 4096 && k < 5096 ? pattern(k, 4) : (unsigned char)0; }));
    CHECK(file_matches("/mnt/direct.bin", 16384,
                       [](long k) { return k < 8192 ? (unsigned char)0 : pattern(k - 8192, 6); }));
    CHECK(file_is("/mnt/dir1/renamed.txt", "hello, writer\n") && file_is("/mnt/short", "hello, writer\n"));
    CHECK(file_is("/mnt/b", "A\n") && file_is("/mnt/dir1/b-link", "A\n"));
    stat64 st;
    CHECK(stat("/mnt/a", &st) == -ENOENT && stat("/mnt/small.txt", &st) == -ENOENT);
    CHECK(stat("/mnt/orphan", &st) == -ENOENT && stat("/mnt/gone", &st) == -ENOENT);
    CHECK(stat("/mnt/b", &st) == 0 && st.st_nlink == 2);
    static char target[128];
    int n = sys(NR_READLINK, (long)"/mnt/long", (long)target, sizeof target);
    CHECK(n == 100 && target[0] == 'x' && target[99] == 'x');
    CHECK(count_entries("/mnt/many") == 2 + many_entries - (many_entries + 2) / 3);
    CHECK(file_is("/mnt/many/entry-with-a-longer-name-499", "499\n"));
    CHECK(stat("/mnt/many/entry-with-a-longer-name-498", &st) == -ENOENT);
    (void)im;
    return 0;
}

// The image's non-zero 1 KiB chunks on the second serial port, raw:
// "IMG" name NUL size(4), then "BLK" index(4) and 1 KiB each, then "END".
int dump_image(const char* path)
{
    int tty = open("/dev/ttyS1", O_WRONLY);
    CHECK(tty >= 0);
    unsigned t[16];
    CHECK(sys(NR_IOCTL, tty, TCGETS, (long)t) == 0);
    t[1] &= ~1u;                         // no output processing
    t[2] = (t[2] & ~0010017u) | 0010017u | 04000u;  // 4 Mbaud, no modem lines
    CHECK(sys(NR_IOCTL, tty, TCSETS, (long)t) == 0);

    int fd = open(path, O_RDONLY);
    CHECK(fd >= 0);
    stat64 st;
    CHECK(stat(path, &st) == 0);
    unsigned size = (unsigned)st.st_size;
    CHECK(write(tty, "IMG", 3) == 3 && write(tty, path, strlen(path) + 1) == (ssize_t)strlen(path) + 1);
    CHECK(write(tty, &size, 4) == 4);
    static unsigned char chunk[1024];
    static const unsigned char zero[1024] = {};
    for (unsigned index = 0; index < size / 1024; index++) {
        CHECK(read(fd, chunk, sizeof chunk) == (int)sizeof chunk);
        if (memcmp(chunk, zero, sizeof chunk) == 0)
            continue;
        CHECK(write(tty, "BLK", 3) == 3 && write(tty, &index, 4) == 4);
        CHECK(write(tty, chunk, sizeof chunk) == (int)sizeof chunk);
    }
    CHECK(write(tty, "END", 3) == 3);
    close(fd);
    close(tty);
    return 0;
}

int attach(int n, const char* path)
{
    char dev[32];
    snprintf(dev, sizeof dev, "/dev/loop%d", n);
    int bfd = open(path, O_RDWR);
    int fd = open(dev, O_RDWR);
    if (bfd < 0 || fd < 0)
        return -1;
    int err = sys(NR_IOCTL, fd, LOOP_SET_FD, bfd);
    close(bfd);
    close(fd);
    return err;
}

void detach(int n)
{
    char dev[32];
    snprintf(dev, sizeof dev, "/dev/loop%d", n);
    int fd = open(dev, O_RDWR);
    sys(NR_IOCTL, fd, LOOP_CLR_FD, 0);
    close(fd);
}

// read() copies into shared writable mappings of a set-id program on both
// CPUs while another task keeps the file held in fsync, which waits for
// the flush: each copy's write fault must wait for the holder without
// keeping it, or the flush, off the CPUs.  In every other round one of
// them stores into its mapping from user mode instead.
int copies_while_held()
{
    using setid::NOBODY, setid::NR_SETRESGID, setid::NR_SETRESUID;
    constexpr long NR_SCHED_SETAFFINITY = 4239;
    const char* prog = "/mnt/setid-held";
    auto nobody = [] {
        if (sys(NR_SETRESGID, NOBODY, NOBODY, NOBODY) || sys(NR_SETRESUID, NOBODY, NOBODY, NOBODY))
            exit_(250);
    };
    CHECK(setid::root_program(prog, 04777));
    int src = open("/mnt/setid-src", O_RDWR | O_CREAT, 0644);
    CHECK(src >= 0 && write(src, "abcd", 4) == 4 && close(src) == 0);
    pid_t holder = fork();
    if (holder == 0) {
        nobody();
        int fd = open(prog, O_RDONLY);
        for (;;)
            fsync(fd);
    }
    int bad = 0;
    for (int attempt = 0; attempt < 4 && !bad; attempt++) {
        bad = sys(setid::NR_CHMOD, (long)prog, 04777) != 0;
        pid_t copier[2];
        for (unsigned cpu = 0; cpu < 2; cpu++) {
            copier[cpu] = fork();
            if (copier[cpu] != 0)
                continue;
            nobody();
            unsigned long mask = 1UL << cpu;
            int fd = open(prog, O_RDWR), in = open("/mnt/setid-src", O_RDONLY);
            auto* p = (volatile char*)mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, setid::ZEROS / 4096);
            if (sys(NR_SCHED_SETAFFINITY, 0, sizeof mask, (long)&mask) || fd < 0 || in < 0 || mmap_failed((void*)p))
                exit_(251);
            // Mapped read-only first, so that the copy takes the write fault.
            (void)p[0];
            if (cpu == 1 && attempt % 2)
                p[0] = 'x';
            for (int k = 0; k < 200; k++)
                if (lseek(in, 0) != 0 || read(in, (void*)p, 1) != 1)
                    exit_(252);
            exit_(0);
        }
        for (pid_t pid : copier) {
            int status = -1;
            if (waitpid(pid, &status, 0) != pid || status != 0)
                bad = 1;
        }
        bad = bad || !setid::holds(prog, setid::S_IFREG, 0777);
    }
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    CHECK(!bad);
    return 0;
}

// A user's store into a shared mapping of its set-uid program Y waits for
// Y while a thread of its own reads Y directly into fresh memory whose last
// pages map another file of the user: root's freeze of the volume, begun
// meanwhile, must not wait for that store while the read's faults of those
// pages wait for the freeze.  The freeze returns, and the store drops the
// bit.
struct freeze_state {
    int ydirect;
    char* buf;
    volatile int reading;
    volatile long got;
};

constexpr long FREEZE_PAGES = 4096, FREEZE_TAIL = 16;

int freeze_reader(void* arg)
{
    auto* st = (freeze_state*)arg;
    st->reading = 1;
    st->got = read(st->ydirect, st->buf, FREEZE_PAGES * setid::PAGE);
    return 0;
}

int freeze_while_held()
{
    using setid::NOBODY, setid::PAGE, setid::PIN_DEADLINE_MS, setid::sleep_ms;
    constexpr unsigned FIFREEZE = 0xc0045877, FITHAW = 0xc0045878;
    const char *y = "/mnt/setid-freeze/y", *z = "/mnt/setid-freeze/z";
    CHECK(mkdir("/mnt/setid-freeze") == 0 && sys(setid::NR_CHMOD, (long)"/mnt/setid-freeze", 0777) == 0);
    // Set once the user's store is under way.
    auto* storing = (volatile int*)mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    CHECK(!mmap_failed((void*)storing));
    pid_t user = fork();
    if (user == 0) {
        if (sys(setid::NR_SETGROUPS, 0, 0) || sys(setid::NR_SETRESGID, NOBODY, NOBODY, NOBODY) ||
            sys(setid::NR_SETRESUID, NOBODY, NOBODY, NOBODY))
            exit_(250);
        static freeze_state st;
        static uthread::thread reader;
        char* base;
        long len;
        int yfd = open(y, O_RDWR | O_CREAT | setid::O_EXCL, 0644);
        int zfd = open(z, O_RDWR | O_CREAT | setid::O_EXCL, 0644);
        st.buf = setid::pin_buffer(FREEZE_PAGES, FREEZE_TAIL - 1, &base, &len);
        if (yfd < 0 || zfd < 0 || !st.buf || ftruncate(yfd, FREEZE_PAGES * PAGE) || ftruncate(zfd, FREEZE_TAIL * PAGE) ||
            sys(setid::NR_FCHMOD, yfd, 04755))
            exit_(1);
        char* tail = st.buf + (FREEZE_PAGES - FREEZE_TAIL) * PAGE;
        auto* p = (volatile char*)mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, yfd, 0);
        st.ydirect = open(y, O_RDONLY | O_DIRECT);
        if (mmap_failed(mmap(tail, FREEZE_TAIL * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, zfd, 0)) ||
            mmap_failed((void*)p) || st.ydirect < 0)
            exit_(2);
        (void)p[0];
        if (uthread::spawn(&reader, freeze_reader, &st) < 0)
            exit_(3);
        // The reader holds Y once it faults its buffer in, far from the
        // pages of Z.
        unsigned char in = 0;
        while (!st.reading || sys(setid::NR_MINCORE, (long)(st.buf + PAGE), PAGE, (long)&in) != 0 || !(in & 1))
            ;
        *storing = 1;
        p[0] = 'x';
        uthread::join(&reader);
        exit_(st.got == FREEZE_PAGES * PAGE ? 0 : 4);
    }
    while (!*storing)
        sleep_ms(1);
    sleep_ms(5);
    int dir = open("/mnt", O_RDONLY);
    CHECK(dir >= 0);
    pid_t freezer = fork();
    if (freezer == 0)
        exit_(sys(NR_IOCTL, dir, FIFREEZE, 0) == 0 ? 0 : 1);
    int status = -1;
    bool frozen = false;
    for (long t = 0; t < PIN_DEADLINE_MS && !frozen; t += 5) {
        frozen = waitpid(freezer, &status, WNOHANG) == freezer;
        if (!frozen)
            sleep_ms(5);
    }
    if (!frozen) {
        printf("    the freeze still waits after %ld ms: the user's tasks killed\n", PIN_DEADLINE_MS);
        kill(user, SIGKILL);
        CHECK(waitpid(freezer, &status, 0) == freezer);
    }
    CHECK(status == 0 && sys(NR_IOCTL, dir, FITHAW, 0) == 0);
    close(dir);
    int ustatus = -1;
    CHECK(waitpid(user, &ustatus, 0) == user);
    munmap((void*)storing, PAGE);
    CHECK(frozen && ustatus == 0 && setid::mode_of(y) == 0755);
    CHECK(unlink(y) == 0 && unlink(z) == 0);
    return 0;
}

// Cuts of sparse files mapped by indirect blocks (1 KiB blocks): at each
// cut the file must hold its data blocks below the cut and the indirect
// blocks over them, no more and no less.  The cuts fall in every tree, at
// slot 0 of a subtree and inside one, with and without blocks before them.
constexpr long IB = 1024, IP = 256, IND0 = 12, DIND0 = IND0 + IP, TIND0 = DIND0 + IP * IP;

long indirect_blocks_below(const long* blocks, int n, long cut)
{
    // Each kept block needs the indirect blocks over it: named here by
    // their tree level and the first block they map.
    long needed[64][2];
    int kinds = 0;
    long count = 0;
    for (int k = 0; k < n; k++) {
        long l = blocks[k];
        if (l >= cut)
            continue;
        count++;
        long over[3][2];
        int m = 0;
        if (l >= TIND0) {
            over[m][0] = 3, over[m++][1] = TIND0;
            over[m][0] = 2, over[m++][1] = l - (l - TIND0) % (IP * IP);
            over[m][0] = 1, over[m++][1] = l - (l - TIND0) % IP;
        } else if (l >= DIND0) {
            over[m][0] = 2, over[m++][1] = DIND0;
            over[m][0] = 1, over[m++][1] = l - (l - DIND0) % IP;
        } else if (l >= IND0) {
            over[m][0] = 1, over[m++][1] = IND0;
        }
        for (int j = 0; j < m; j++) {
            bool seen = false;
            for (int q = 0; q < kinds && !seen; q++)
                seen = needed[q][0] == over[j][0] && needed[q][1] == over[j][1];
            if (!seen) {
                needed[kinds][0] = over[j][0];
                needed[kinds++][1] = over[j][1];
                count++;
            }
        }
    }
    return count;
}

int indirect_cuts()
{
    static const long dense[] = {0, 11, IND0, IND0 + 1, IND0 + 128, DIND0 - 1, DIND0, DIND0 + 5,
                                 DIND0 + 3 * IP + 7, DIND0 + 3 * IP + 255, DIND0 + 4 * IP, TIND0 - 1, TIND0,
                                 TIND0 + IP * IP + 3, TIND0 + 5 * IP * IP + 2 * IP + 9, TIND0 + 5 * IP * IP + 3 * IP};
    static const long sparse[] = {0, IND0 + 138, DIND0 + 3 * IP + 7, TIND0 + 2 * IP * IP + 3 * IP + 5};
    // A cut in bytes: a block number times the block size, less what the
    // second column says (a cut inside the block before).
    static const long cuts[][2] = {
        {0, 0}, {1, 0}, {11, 0}, {12, 0}, {13, 0}, {13, 100}, {IND0 + 128, 0}, {IND0 + 129, 0}, {IND0 + 138, 0},
        {IND0 + 139, 1}, {DIND0, 0}, {DIND0 + 1, 0}, {DIND0 + 5, 0}, {DIND0 + IP, 0}, {DIND0 + 3 * IP, 0},
        {DIND0 + 3 * IP + 7, 0}, {DIND0 + 3 * IP + 8, 0}, {DIND0 + 4 * IP, 0}, {DIND0 + 4 * IP + 1, 0},
        {TIND0 - 1, 0}, {TIND0, 0}, {TIND0, 512}, {TIND0 + 1, 0}, {TIND0 + IP * IP, 0}, {TIND0 + IP * IP + 3, 0},
        {TIND0 + 2 * IP * IP + 3 * IP, 0}, {TIND0 + 2 * IP * IP + 3 * IP + 5, 0}, {TIND0 + 5 * IP * IP, 0},
        {TIND0 + 5 * IP * IP + 2 * IP, 0}, {TIND0 + 5 * IP * IP + 2 * IP + 9, 0}, {TIND0 + 5 * IP * IP + 3 * IP, 0},
        {TIND0 + 5 * IP * IP + 3 * IP + 1, 0}};
    static unsigned char block[IB];
    const struct {
        const long* blocks;
        int n;
    } layouts[] = {{dense, sizeof dense / sizeof dense[0]}, {sparse, sizeof sparse / sizeof sparse[0]}};
    for (const auto& lay : layouts) {
        for (const auto& cut : cuts) {
            long size = cut[0] * IB - cut[1];
            int fd = open("/mnt/indirect-cuts.bin", O_RDWR | O_CREAT | O_TRUNC, 0644);
            CHECK(fd >= 0);
            for (int k = 0; k < lay.n; k++) {
                memset(block, (int)(k + 1), IB);
                CHECK(lseek(fd, lay.blocks[k] * IB) == lay.blocks[k] * IB && write(fd, block, IB) == IB);
            }
            CHECK(fsync(fd) == 0 && ftruncate(fd, size) == 0 && fsync(fd) == 0);
            stat64 st;
            CHECK(stat("/mnt/indirect-cuts.bin", &st) == 0);
            long want = indirect_blocks_below(lay.blocks, lay.n, (size + IB - 1) / IB);
            if (st.st_blocks != (u64)want * (IB / 512)) {
                printf("    cut at %ld bytes: the file holds %ld blocks, not %ld\n", size, (long)st.st_blocks / 2,
                       want);
                return 1;
            }
            for (int k = 0; k < lay.n; k++) {
                if (lay.blocks[k] * IB >= size)
                    continue;
                long got = lay.blocks[k] * IB + IB <= size ? IB : size - lay.blocks[k] * IB;
                CHECK(lseek(fd, lay.blocks[k] * IB) == lay.blocks[k] * IB && read(fd, block, IB) == got);
                for (long b = 0; b < got; b++)
                    CHECK(block[b] == (unsigned char)(k + 1));
            }
            CHECK(close(fd) == 0);
        }
    }
    CHECK(unlink("/mnt/indirect-cuts.bin") == 0);
    return 0;
}

// The whole load on a mounted volume, read back after a read-only remount
// and a fresh read-only mount; unmounted at the end.
int exercise(const image& im, const char* dev, const char* name)
{
    CHECK(mount(dev, "/mnt", "ext4", 0, im.options) == 0);
    stat64 st;
    CHECK(stat("/mnt", &st) == 0);
    int blocksize = (int)st.st_blksize;

    // The mount shows under /proc/fs/ext4 and /sys/fs/ext4, next to the
    // features directory whose files say what the driver offers.
    static char path[64], text[64];
    snprintf(path, sizeof path, "/proc/fs/ext4/%s/options", name);
    CHECK(slurp(path, text, sizeof text) > 0);
    snprintf(path, sizeof path, "/sys/fs/ext4/%s", name);
    CHECK(stat(path, &st) == 0 && (st.st_mode & S_IFMT) == S_IFDIR);
    CHECK(slurp("/sys/fs/ext4/features/lazy_itable_init", text, sizeof text) == 0);
    CHECK(slurp("/sys/fs/ext4/features/meta_bg_resize", text, sizeof text) == 0);
    int err = write_volume(im, blocksize);
    if (err)
        return err;
    if (!im.extents && blocksize == IB && indirect_cuts())
        return 1;
    err = check_volume(im, blocksize);
    if (err)
        return err;
    const setid::fs_kind setid_dir = {"/mnt/setid", im.extents, true, true, true, false};
    CHECK(setid::check_all(setid_dir) == 0);
    const setid::fs_kind opener_dir = {"/mnt/setid-opener", im.extents, true, true, true, false};
    CHECK(setid::check_opener(opener_dir) == 0);
    if (&im == &images[0]) {
        CHECK(copies_while_held() == 0);
        CHECK(freeze_while_held() == 0);
    }
    // Pins of a set-id program's page while another task holds it, with
    // and without extents.
    if (&im == &images[0] || &im == &images[2]) {
        const setid::fs_kind pins_dir = {"/mnt/setid-pins", false, false, true, true, false};
        static int (*const pins[])(const setid::fs_kind&) = {setid::pin_cycles};
        CHECK(setid::run_checks(pins_dir, pins) == 0);
    }
    // "grpid" gives new files their directory's group, set-group-ID or not.
    CHECK(mount(dev, "/mnt", "ext4", MS_REMOUNT, "grpid") == 0);
    const setid::fs_kind grpid_dir = {"/mnt/setid-grpid", false, false, false, false, false};
    CHECK(setid::check_grpid(grpid_dir) == 0);

    // Read-only from here: changes are refused, the data stays.
    CHECK(mount(dev, "/mnt", "ext4", MS_REMOUNT | MS_RDONLY, im.options) == 0);
    CHECK(open("/mnt/new", O_RDWR | O_CREAT, 0644) == -EROFS && unlink("/mnt/b") == -EROFS);
    CHECK(umount("/mnt") == 0);
    CHECK(mount(dev, "/mnt", "ext4", MS_RDONLY, im.options) == 0);
    err = check_volume(im, blocksize);
    if (err)
        return 100 + err;
    CHECK(umount("/mnt") == 0);
    return 0;
}

int run_image(int n)
{
    const image& im = images[n];
    char dev[32], name[16];
    snprintf(dev, sizeof dev, "/dev/loop%d", n);
    snprintf(name, sizeof name, "loop%d", n);
    CHECK(attach(n, im.path) == 0);
    int err = exercise(im, dev, name);
    if (err)
        return err;
    detach(n);
    return dump_image(im.path);
}

// A disk on a USB stick appears only after the stick's delayed scan.
int wait_for_disk(const char* path)
{
    stat64 st;
    for (int k = 0; k < 300 && stat(path, &st) != 0; k++) {
        long ts[2] = {0, 50 * 1000000};
        sys(4166 /* nanosleep */, (long)ts, 0);
    }
    return stat(path, &st);
}

int sata_disk()
{
    static const image disk = {"/dev/sda1", "", true, true};
    CHECK(wait_for_disk(disk.path) == 0);
    many_entries = 3000;
    return exercise(disk, disk.path, "sda1");
}

// The first mount after the cut replays the journal; the count of files
// cut-0, cut-1, ... that read back whole goes to the console for the host
// to hold against what was announced as synced.
int replay_cut_files(const char* dev)
{
    CHECK(mount(dev, "/mnt", "ext4") == 0);
    char path[48];
    int n = 0;
    for (;; n++) {
        snprintf(path, sizeof path, "/mnt/cut-%d", n);
        int seed = n % 251;
        if (!file_matches(path, 20000 + n * 997L, [seed](long k) { return pattern(k, seed); }))
            break;
    }
    printf("ext4-sata: %d whole files after the cut\n", n);
    CHECK(umount("/mnt") == 0);
    return 0;
}

int sata_replay() { return replay_cut_files("/dev/sda1"); }

// The boot of a cut after the first has the disk of the cut before on the
// second port: it first does there what the replay boot does (the host
// arms the next cut at the line that says so).
bool second_disk()
{
    stat64 st;
    return stat("/dev/sdb1", &st) == 0;
}

// Files cut-N of 20000 + N * 997 bytes, each fsync'd and then announced,
// until the power fails; between them a file that is never synced, and
// one that is renamed over, so that the journal holds more than the
// synced data when the cut comes.  A file unlinked while still open is on
// the orphan list at the cut.
int sata_cut()
{
    if (second_disk()) {
        CHECK(replay_cut_files("/dev/sdb1") == 0);
        printf("ext4-sata: sdb1 replayed\n");
    }
    CHECK(mount("/dev/sda1", "/mnt", "ext4") == 0);
    int held = open("/mnt/held", O_RDWR | O_CREAT, 0644);
    CHECK(held >= 0 && write_pattern(held, 0, 30000, 8) && fsync(held) == 0 && unlink("/mnt/held") == 0);
    char path[48], to[48];
    for (int n = 0; n < 100000; n++) {
        snprintf(path, sizeof path, "/mnt/cut-%d", n);
        int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
        CHECK(fd >= 0 && write_pattern(fd, 0, 20000 + n * 997L, n % 251));
        CHECK(fsync(fd) == 0 && close(fd) == 0);
        printf("ext4-sata: synced cut-%d\n", n);
        snprintf(path, sizeof path, "/mnt/loose-%d", n % 7);
        fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
        CHECK(fd >= 0 && write_pattern(fd, 0, 3000 + n, 9) && close(fd) == 0);
        snprintf(to, sizeof to, "/mnt/moved-%d", n % 5);
        CHECK(rename(path, to) == 0);
    }
    return 0;
}

// After the cut the volume is mounted (the journal replayed), written a
// little and unmounted cleanly; the host checks what it holds.
int churn_replay(const char* dev)
{
    CHECK(mount(dev, "/mnt", "ext4") == 0);
    int fd = open("/mnt/after-replay", O_RDWR | O_CREAT | O_TRUNC, 0644);
    CHECK(fd >= 0 && write_pattern(fd, 0, 12345, 77) && fsync(fd) == 0 && close(fd) == 0);
    CHECK(umount("/mnt") == 0);
    return 0;
}

int sata_churn_replay() { return churn_replay("/dev/sda1"); }

// A seeded churn of creates, appends, truncates, renames (some over live
// files), unlinks, fsyncs, files replaced through a fsync'd temporary file,
// new directories fsync'd with their parents, a directory grown past its
// first blocks and a file held open after its unlink, until the power
// fails.  Each step is
// announced and the console drained before it runs, so that the host
// knows every step that may have reached the disk; "synced" lines come
// only after fsync returned.  The seed comes from the start of /dev/sda2.
struct churn_file {
    char name[40];
    int id;
    long size;
};

unsigned churn_rand(unsigned& s)
{
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
}

void announce(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void announce(const char* fmt, ...)
{
    static char line[160];
    __builtin_va_list ap;
    __builtin_va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    __builtin_va_end(ap);
    printf("churn: %s\n", line);
    sys(NR_IOCTL, 1, 0x5409 /* TCSBRK: drain only */, 1);
}

int sata_churn()
{
    if (second_disk()) {
        CHECK(churn_replay("/dev/sdb1") == 0);
        printf("ext4-sata: sdb1 replayed\n");
    }
    static char seedtext[32];
    CHECK(slurp("/dev/sda2", seedtext, sizeof seedtext - 1) > 0);
    unsigned s = 0;
    for (const char* p = seedtext; *p >= '0' && *p <= '9'; p++)
        s = s * 10 + (unsigned)(*p - '0');
    s = s ? s : 1;
    CHECK(mount("/dev/sda1", "/mnt", "ext4") == 0);
    for (int d = 0; d < 4; d++) {
        char dir[16];
        snprintf(dir, sizeof dir, "/mnt/d%d", d);
        CHECK(mkdir(dir) == 0);
    }
    CHECK(mkdir("/mnt/big") == 0);
    // The directories are durable before the churn begins, also without a
    // journal.
    static const char* const made[] = {"/mnt/d0", "/mnt/d1", "/mnt/d2", "/mnt/d3", "/mnt/big", "/mnt"};
    for (const char* dir : made) {
        int fd = open(dir, O_RDONLY, 0);
        CHECK(fd >= 0 && fsync(fd) == 0 && close(fd) == 0);
    }
    announce("begin seed %u", s);
    static churn_file live[48];
    int nlive = 0, next_id = 1, entries = 0, held = -1, dirs = 0;
    long total = 0;
    char path[64], to[64];
    for (int step = 0;; step++) {
        unsigned r = churn_rand(s) % 100;
        bool full = nlive == 48 || total > 24L * 1024 * 1024;
        if (nlive == 0 || (r < 18 && !full)) {
            churn_file& f = live[nlive];
            f.id = next_id++;
            f.size = churn_rand(s) % 40000;
            snprintf(f.name, sizeof f.name, "d%u/f%d", churn_rand(s) % 4, f.id);
            announce("create %s %d %ld", f.name, f.id, f.size);
            snprintf(path, sizeof path, "/mnt/%s", f.name);
            int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
            CHECK(fd >= 0 && write_pattern(fd, 0, f.size, f.id) && close(fd) == 0);
            nlive++;
            total += f.size;
            continue;
        }
        churn_file& f = live[churn_rand(s) % nlive];
        snprintf(path, sizeof path, "/mnt/%s", f.name);
        if (r >= 70 && r < 78 && !full) {
            // The atomic-replace idiom: a new version in a temporary file,
            // fsync'd, renamed over the live one, the directory fsync'd.
            int id = next_id++;
            long size = churn_rand(s) % 40000;
            announce("replacing %s %d %ld", f.name, id, size);
            snprintf(to, sizeof to, "/mnt/%s.tmp", f.name);
            int fd = open(to, O_RDWR | O_CREAT | O_TRUNC, 0644);
            CHECK(fd >= 0 && write_pattern(fd, 0, size, id) && fsync(fd) == 0 && close(fd) == 0);
            CHECK(rename(to, path) == 0);
            snprintf(to, sizeof to, "/mnt/%c%c", f.name[0], f.name[1]);
            fd = open(to, O_RDONLY, 0);
            CHECK(fd >= 0 && fsync(fd) == 0 && close(fd) == 0);
            printf("churn: replaced %s %d\n", f.name, id);
            total += size - f.size;
            f.id = id;
            f.size = size;
            continue;
        }
        if (r >= 78 && r < 82 && dirs < 40) {
            // A new directory, fsync'd with its parent.
            snprintf(to, sizeof to, "/mnt/d%u/s%d", churn_rand(s) % 4, step);
            announce("mkdir %s", to + 5);
            CHECK(mkdir(to) == 0);
            int fd = open(to, O_RDONLY, 0);
            CHECK(fd >= 0 && fsync(fd) == 0 && close(fd) == 0);
            to[7] = 0;
            fd = open(to, O_RDONLY, 0);
            CHECK(fd >= 0 && fsync(fd) == 0 && close(fd) == 0);
            printf("churn: synced-mkdir %s/s%d\n", to + 5, step);
            dirs++;
            continue;
        }
        if (r < 38 && !full) {
            long more = 1 + churn_rand(s) % 30000;
            announce("append %s %d %ld %ld", f.name, f.id, f.size, f.size + more);
            int fd = open(path, O_RDWR, 0);
            CHECK(fd >= 0 && write_pattern(fd, f.size, f.size + more, f.id) && close(fd) == 0);
            f.size += more;
            total += more;
        } else if (r < 50) {
            long size = f.size ? churn_rand(s) % f.size : 0;
            announce("truncate %s %d %ld", f.name, f.id, size);
            int fd = open(path, O_RDWR, 0);
            CHECK(fd >= 0 && ftruncate(fd, size) == 0 && close(fd) == 0);
            total -= f.size - size;
            f.size = size;
        } else if (r < 62) {
            // Half of the renames replace another live file.
            churn_file& g = live[churn_rand(s) % nlive];
            char name[40];
            if (&g != &f && churn_rand(s) % 2)
                snprintf(name, sizeof name, "%s", g.name);
            else
                snprintf(name, sizeof name, "d%u/r%d-%d", churn_rand(s) % 4, f.id, step);
            announce("rename %s %s", f.name, name);
            snprintf(to, sizeof to, "/mnt/%s", name);
            CHECK(rename(path, to) == 0);
            int gone = &g != &f && strcmp(name, g.name) == 0 ? g.id : 0;
            snprintf(f.name, sizeof f.name, "%s", name);
            for (int k = 0; gone && k < nlive; k++)
                if (live[k].id == gone) {
                    total -= live[k].size;
                    live[k] = live[--nlive];
                    break;
                }
        } else if (r < 70) {
            announce("unlink %s %d", f.name, f.id);
            CHECK(unlink(path) == 0);
            total -= f.size;
            f = live[--nlive];
        } else if (r < 88) {
            // Also what replace and mkdir leave when they may not run.
            int fd = open(path, O_RDWR, 0);
            CHECK(fd >= 0 && fsync(fd) == 0 && close(fd) == 0);
            printf("churn: synced %s %d %ld\n", f.name, f.id, f.size);
        } else if (r < 96) {
            int n = 1 + (int)(churn_rand(s) % 40);
            announce("grow %d %d", entries, entries + n);
            for (int k = 0; k < n; k++, entries++) {
                snprintf(to, sizeof to, "/mnt/big/entry-with-a-longer-name-%06d", entries);
                int fd = open(to, O_RDWR | O_CREAT, 0644);
                CHECK(fd >= 0 && close(fd) == 0);
            }
            if (churn_rand(s) % 2) {
                int fd = open("/mnt/big", O_RDONLY, 0);
                CHECK(fd >= 0 && fsync(fd) == 0 && close(fd) == 0);
                printf("churn: synced-dir big %d\n", entries);
            }
        } else {
            // The held file stays on the orphan list until the next turn closes it.
            if (held >= 0)
                CHECK(close(held) == 0);
            announce("hold %d", step);
            held = open("/mnt/held", O_RDWR | O_CREAT | O_TRUNC, 0644);
            CHECK(held >= 0 && write_pattern(held, 0, 5000, 3) && unlink("/mnt/held") == 0);
        }
    }
}

int image0() { return run_image(0); }
int image1() { return run_image(1); }
int image2() { return run_image(2); }
int image3() { return run_image(3); }

const test_case cases[] = {
    {"extents_4k_journal", image0},
    {"extents_1k_no_journal", image1},
    {"indirect_1k_journal", image2},
    {"writeback_nodelalloc_4k", image3},
};
static_assert(sizeof cases / sizeof cases[0] == sizeof images / sizeof images[0]);

const test_case sata_cases[] = {{"sata_disk", sata_disk}};
const test_case sata_cut_cases[] = {{"sata_cut", sata_cut}};
const test_case sata_replay_cases[] = {{"sata_replay", sata_replay}};
const test_case churn_cases[] = {{"sata_churn", sata_churn}};
const test_case churn_replay_cases[] = {{"sata_churn_replay", sata_churn_replay}};

}  // namespace

int main(int argc, char** argv, char**)
{
    if (mount("devtmpfs", "/dev", "devtmpfs") || mkdir("/mnt") || mkdir("/proc") || mkdir("/sys") ||
        mount("proc", "/proc", "proc") || mount("sysfs", "/sys", "sysfs")) {
        printf("ext4-rw tests: set-up failed\n");
        return 100;
    }
    for (int k = 1; k < argc; k++) {
        if (strcmp(argv[k], "sata") == 0)
            return run_cases("ext4-sata", sata_cases);
        if (strcmp(argv[k], "sata-cut") == 0)
            return run_cases("ext4-sata cut", sata_cut_cases);
        if (strcmp(argv[k], "sata-replay") == 0)
            return run_cases("ext4-sata replay", sata_replay_cases);
        if (strcmp(argv[k], "sata-churn") == 0)
            return run_cases("ext4-sata churn", churn_cases);
        if (strcmp(argv[k], "sata-churn-replay") == 0)
            return run_cases("ext4-sata churn replay", churn_replay_cases);
    }
    return run_cases("ext4-rw", cases);
}
