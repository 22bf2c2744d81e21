// What the disk-filesystem test programs share: mounting images through
// loop devices and disks, whole files compared with text or a pattern of
// bytes, and directory listings in order.
#pragma once

#include "utest.h"
#include "uthread.h"

namespace fsutil {

using namespace utest;

constexpr long NR_MKDIR = 4039, NR_UMOUNT2 = 4052, NR_IOCTL = 4054, NR_STATFS = 4099, NR_GETDENTS64 = 4219;
constexpr int ENOSPC = 28;
constexpr unsigned LOOP_SET_FD = 0x4C00, LOOP_CLR_FD = 0x4C01;

inline int mount(const char* src, const char* dir, const char* type, long flags = 0, const char* data = nullptr)
{
    return sys(nr::mount, (long)src, (long)dir, (long)type, flags, (long)data);
}
inline int umount(const char* dir) { return sys(NR_UMOUNT2, (long)dir, 0); }
inline int mkdir(const char* path, int mode = 0755) { return sys(NR_MKDIR, (long)path, mode); }

// Attaches /dev/loop<n> (of the eight there are) to the image, freeing it
// from an earlier case first.
inline int attach(int n, const char* image, char* dev, int size)
{
    snprintf(dev, size, "/dev/loop%d", n & 7);
    int bfd = open(image, O_RDWR);
    int fd = open(dev, O_RDWR);
    if (bfd < 0 || fd < 0)
        return -1;
    sys(NR_IOCTL, fd, LOOP_CLR_FD, 0);
    int err = sys(NR_IOCTL, fd, LOOP_SET_FD, bfd);
    close(bfd);
    close(fd);
    return err;
}

inline int mount_image(const char* type, int n, const char* image, long flags = 0, const char* data = nullptr)
{
    char dev[32];
    if (attach(n, image, dev, sizeof dev))
        return -1000;
    return mount(dev, "/mnt", type, flags, data);
}

inline bool file_is(const char* path, const char* text)
{
    static char buf[512];
    int n = slurp(path, buf, sizeof buf);
    return n == (int)strlen(text) && strcmp(buf, text) == 0;
}

inline int write_file(const char* path, const void* data, int len, int flags = O_WRONLY | O_CREAT | O_TRUNC)
{
    int fd = open(path, flags, 0644);
    if (fd < 0)
        return fd;
    int n = write(fd, data, len);
    close(fd);
    return n;
}

inline unsigned char pattern_byte(long k, int seed) { return (unsigned char)(k * 31 + k / 4096 + seed); }

// Whether the file holds size bytes of pattern seed.
inline bool file_has_pattern(const char* path, long size, int seed)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return false;
    static unsigned char buf[3000];
    long pos = 0;
    for (;;) {
        int n = read(fd, buf, sizeof buf);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        for (int k = 0; k < n; k++)
            if (buf[k] != pattern_byte(pos + k, seed))
                return false;
        pos += n;
    }
    close(fd);
    return pos == size;
}

inline int write_pattern(const char* path, long size, int seed, int flags = O_WRONLY | O_CREAT | O_TRUNC)
{
    int fd = open(path, flags, 0644);
    if (fd < 0)
        return fd;
    static unsigned char buf[4096];
    long pos = 0;
    int ret = 0;
    while (pos < size) {
        int n = size - pos < (long)sizeof buf ? (int)(size - pos) : (int)sizeof buf;
        for (int k = 0; k < n; k++)
            buf[k] = pattern_byte(pos + k, seed);
        int w = write(fd, buf, n);
        if (w <= 0) {
            ret = w < 0 ? w : -ENOSPC;
            break;
        }
        pos += w;
    }
    close(fd);
    return ret;
}

// Growing a file again after a cut inside one of its blocks: by a write
// past its end, by ftruncate, or by a write across the cut and then
// ftruncate.  The file then holds regrow_head() bytes of its pattern and
// zeros up to REGROW_GROWN.
enum class regrow { write_past_end, truncate, write_across_cut };
constexpr long REGROW_CUT = 42590, REGROW_GROWN = 48286, REGROW_ACROSS = 42500, REGROW_ACROSS_END = 42600;

inline long regrow_head(regrow grow) { return grow == regrow::write_across_cut ? REGROW_ACROSS_END : REGROW_CUT; }

using pattern_fn = unsigned char (*)(long k, int seed);

// Writes [from, to) of the pattern at its place in fd.
inline bool write_pattern_at(int fd, long from, long to, int seed, pattern_fn pattern)
{
    constexpr long NR_LSEEK = 4019;
    static unsigned char buf[4096];
    if (sys(NR_LSEEK, fd, from, 0) != from)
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

// Whether the file has this size and holds the pattern for its first
// `head` bytes, zeros after them; the first byte that differs is named.
inline bool file_has_head(const char* path, long size, int seed, long head, pattern_fn pattern)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return false;
    static unsigned char buf[3000];
    long pos = 0;
    for (int n; (n = read(fd, buf, sizeof buf)) > 0; pos += n) {
        for (int k = 0; k < n; k++) {
            unsigned char want = pos + k < head ? pattern(pos + k, seed) : 0;
            if (buf[k] != want) {
                printf("    %s: byte %ld is %u, not %u\n", path, pos + k, buf[k], want);
                close(fd);
                return false;
            }
        }
    }
    close(fd);
    return pos == size;
}

// A file cut inside a block and grown again: the bytes the cut dropped
// read as zeros, not as what the disk still holds of them.  The cut
// block's bytes are on the disk and out of the cache: put there by a
// direct write, or by a buffered one followed by fsync and remount().
inline int regrow_after_cut(const char* path, bool direct, regrow grow, int seed, pattern_fn pattern,
                            int (*remount)())
{
    constexpr long NR_LSEEK = 4019, NR_FTRUNCATE = 4093, NR_FSYNC = 4118;
    constexpr int O_DIRECT = 0x8000;
    constexpr long first = 44882, at = 40960, len = 8192, inside = 42817, write_at = 44588;
    auto truncate = [](int fd, long size) { return sys(NR_FTRUNCATE, fd, size) == 0; };
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    CHECK(fd >= 0 && write_pattern_at(fd, 0, first, seed, pattern));
    if (direct) {
        static unsigned char dbuf[len] __attribute__((aligned(4096)));
        for (long k = 0; k < len; k++)
            dbuf[k] = pattern(at + k, seed);
        int dfd = open(path, O_RDWR | O_DIRECT);
        CHECK(dfd >= 0 && sys(NR_LSEEK, dfd, at, 0) == at && write(dfd, dbuf, len) == len && close(dfd) == 0);
    } else {
        CHECK(write_pattern_at(fd, at, at + len, seed, pattern) && sys(NR_FSYNC, fd) == 0 && close(fd) == 0);
        CHECK(remount() == 0);
        fd = open(path, O_RDWR);
        CHECK(fd >= 0);
    }
    CHECK(truncate(fd, REGROW_CUT));
    switch (grow) {
    case regrow::write_past_end: {
        static const unsigned char zeros[REGROW_GROWN - write_at] = {};
        CHECK(truncate(fd, inside) && sys(NR_LSEEK, fd, write_at, 0) == write_at);
        CHECK(write(fd, zeros, sizeof zeros) == (long)sizeof zeros);
        break;
    }
    case regrow::truncate:
        CHECK(truncate(fd, inside) && truncate(fd, REGROW_GROWN));
        break;
    case regrow::write_across_cut:
        CHECK(write_pattern_at(fd, REGROW_ACROSS, REGROW_ACROSS_END, seed, pattern) && truncate(fd, REGROW_GROWN));
        break;
    }
    CHECK(sys(NR_FSYNC, fd) == 0 && close(fd) == 0);
    CHECK(file_has_head(path, REGROW_GROWN, seed, regrow_head(grow), pattern));
    return 0;
}

// Writes past the end of a file whose source faults in the copy, after the
// gap was zero-filled.  Rounds of a write of FAULT_COPIED bytes at FAULT_AT
// into the file cut back to FAULT_HEAD, while a thread on the other CPU
// takes the source page away and gives it back: a write that fails leaves
// the size alone, one that copies n bytes ends the file with them.  Then
// FAULT_COPIED zeros and a PROT_NONE page copy those zeros only.  The file
// then holds FAULT_HEAD bytes of its pattern and zeros up to FAULT_GROWN,
// also after remount().
constexpr long FAULT_HEAD = 5000, FAULT_AT = 38000, FAULT_COPIED = 100, FAULT_GROWN = FAULT_AT + FAULT_COPIED;
constexpr int FAULT_ROUNDS = 300;

struct fault_toggler {
    unsigned char* page;
    volatile int stop, toggles;
};

inline int toggle_source_page(void* arg)
{
    constexpr long NR_SCHED_SETAFFINITY = 4239;
    auto* t = static_cast<fault_toggler*>(arg);
    unsigned long mask = 2;
    sys(NR_SCHED_SETAFFINITY, 0, sizeof mask, (long)&mask);
    unsigned r = 0x2545f491;
    while (!t->stop) {
        r ^= r << 13;
        r ^= r >> 17;
        r ^= r << 5;
        mprotect(t->page, 4096, (t->toggles & 1) ? PROT_READ | PROT_WRITE : PROT_NONE);
        t->toggles = t->toggles + 1;
        for (unsigned spin = r % 30000; spin; spin--)
            asm volatile("");
    }
    mprotect(t->page, 4096, PROT_READ | PROT_WRITE);
    return 0;
}

inline int write_past_end_faulting(const char* path, int seed, pattern_fn pattern, int (*remount)())
{
    constexpr long NR_LSEEK = 4019, NR_FTRUNCATE = 4093, NR_FSYNC = 4118, NR_WRITEV = 4146,
                   NR_PWRITE64 = 4201, NR_SCHED_SETAFFINITY = 4239;
    constexpr int EFAULT = 14;
    static unsigned char* area;
    if (!area) {
        area = static_cast<unsigned char*>(
            mmap(nullptr, 3 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        CHECK(!mmap_failed(area) && mprotect(area + 2 * 4096, 4096, PROT_NONE) == 0);
    }
    auto size_of = [](const char* p) {
        stat64 st;
        return stat(p, &st) == 0 ? (long)st.st_size : -1L;
    };
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    CHECK(fd >= 0 && write_pattern_at(fd, 0, FAULT_HEAD, seed, pattern));

    unsigned long cpu0 = 1;
    sys(NR_SCHED_SETAFFINITY, 0, sizeof cpu0, (long)&cpu0);
    static fault_toggler toggler;
    toggler = {area, 0, 0};
    uthread::thread t;
    CHECK(uthread::spawn(&t, toggle_source_page, &toggler) > 0);
    int failed = 0, fails = 0;
    for (int round = 0; round < FAULT_ROUNDS && !fails; round++) {
        long got = sys(NR_PWRITE64, fd, (long)area, FAULT_COPIED, 0, FAULT_AT, 0);
        long size = size_of(path);
        failed += got == -EFAULT;
        if (got == -EFAULT ? size != FAULT_HEAD : got <= 0 || got > FAULT_COPIED || size != FAULT_AT + got) {
            printf("    %s: round %d wrote %ld, the size is %ld\n", path, round, got, size);
            fails++;
        }
        fails += sys(NR_FTRUNCATE, fd, FAULT_HEAD) != 0;
    }
    toggler.stop = 1;
    uthread::join(&t);
    unsigned long both = 3;
    sys(NR_SCHED_SETAFFINITY, 0, sizeof both, (long)&both);
    printf("    %s: %d of %d writes failed\n", path, failed, FAULT_ROUNDS);
    CHECK(fails == 0 && size_of(path) == FAULT_HEAD);

    long some[4] = {(long)(area + 2 * 4096 - FAULT_COPIED), FAULT_COPIED, (long)(area + 2 * 4096), 3072};
    for (long k = 0; k < FAULT_COPIED; k++)
        area[2 * 4096 - FAULT_COPIED + k] = 0;
    CHECK(sys(NR_LSEEK, fd, FAULT_AT, 0) == FAULT_AT && sys(NR_WRITEV, fd, (long)some, 2) == FAULT_COPIED);
    CHECK(size_of(path) == FAULT_GROWN);
    CHECK(sys(NR_FSYNC, fd) == 0 && close(fd) == 0 && remount() == 0);
    CHECK(file_has_head(path, FAULT_GROWN, seed, FAULT_HEAD, pattern));
    return 0;
}

// The names of a directory, joined by "/" in listing order (without "."
// and ".."); the number of entries, or -1.
inline int list_names(const char* path, char* out, int size)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    static char buf[512];
    int count = 0, used = 0;
    out[0] = 0;
    for (;;) {
        int n = sys(NR_GETDENTS64, fd, (long)buf, sizeof buf);
        if (n < 0) {
            close(fd);
            return -1;
        }
        if (n == 0)
            break;
        for (int off = 0; off < n;) {
            unsigned short reclen = *(unsigned short*)(buf + off + 16);
            const char* name = buf + off + 19;
            if (strcmp(name, ".") && strcmp(name, "..")) {
                used += snprintf(out + used, size - used, "%s%s", count ? "/" : "", name);
                count++;
            }
            off += reclen;
        }
    }
    close(fd);
    return count;
}

inline long statfs_free(const char* path)
{
    unsigned int buf[32];
    if (sys(NR_STATFS, (long)path, (long)buf))
        return -1;
    return buf[4];  // f_bfree on o32: type, bsize, frsize, blocks, bfree
}

// A number that follows a label in a small file (of /proc or /sys), or -1.
inline long number_in_file(const char* path, const char* label)
{
    static char text[4096];
    if (slurp(path, text, sizeof text) < 0)
        return -1;
    const char* at = strstr(text, label);
    if (!at)
        return -1;
    at += strlen(label);
    while (*at == ' ')
        at++;
    long n = 0;
    for (; *at >= '0' && *at <= '9'; at++)
        n = n * 10 + (*at - '0');
    return n;
}

// A count of /proc/vmstat, or -1.
inline long vmstat(const char* name)
{
    char key[48];
    snprintf(key, sizeof key, "\n%s ", name);
    return number_in_file("/proc/vmstat", key);
}

// Writes the file at its offset until its volume refuses even 1 KiB; the
// bytes written.  The chunk is page-aligned so that a file opened with
// O_DIRECT can be filled too.
inline long write_until_full(int fd)
{
    alignas(4096) static unsigned char chunk[1 << 20];
    memset(chunk, 0x5b, sizeof chunk);
    long size = 0;
    for (int len = sizeof chunk; len >= 1024;) {
        int n = write(fd, chunk, len);
        if (n > 0)
            size += n;
        else
            len /= 2;
    }
    return size;
}

// The volume's every block taken by a new file at path, as its user may
// have them: written, then preallocated a block at a time (blocks of 1 KiB
// or larger).
inline int fill_to_last_block(const char* path)
{
    constexpr long NR_FSYNC = 4118, NR_FALLOCATE = 4320;
    constexpr int FALLOC_KEEP_SIZE = 1;
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    CHECK(fd >= 0);
    long size = write_until_full(fd);
    CHECK(sys(NR_FSYNC, fd) == 0);
    while (sys(NR_FALLOCATE, fd, FALLOC_KEEP_SIZE, size, 0, 1024, 0) == 0)
        size += 1024;
    CHECK(sys(NR_FSYNC, fd) == 0);
    close(fd);
    return 0;
}

// On a volume too full for it, a growth by truncation fails ENOSPC and
// leaves the file's size, blocks and bytes and the free count as they were.
inline int truncate_growth_refused(const char* dir, const char* path, int seed)
{
    constexpr long NR_FTRUNCATE_ = 4093, NR_FSYNC_ = 4118;
    stat64 before, after;
    long free0 = statfs_free(dir);
    CHECK(stat(path, &before) == 0);
    int fd = open(path, O_RDWR);
    CHECK(fd >= 0);
    CHECK(sys(NR_FTRUNCATE_, fd, (long)before.st_size + (8 << 20)) == -ENOSPC);
    CHECK(sys(NR_FSYNC_, fd) == 0 && close(fd) == 0);
    CHECK(stat(path, &after) == 0 && after.st_size == before.st_size && after.st_blocks == before.st_blocks);
    CHECK(statfs_free(dir) == free0);
    CHECK(file_has_pattern(path, (long)before.st_size, seed));
    return 0;
}

struct growth_beside {
    int fd;
    long size;
    volatile int started;
    volatile long result;
};

inline int grow_on_cpu1(void* arg)
{
    constexpr long NR_FTRUNCATE_ = 4093, NR_SCHED_SETAFFINITY_ = 4239;
    auto* g = static_cast<growth_beside*>(arg);
    unsigned long cpu1 = 2;
    sys(NR_SCHED_SETAFFINITY_, 0, sizeof cpu1, (long)&cpu1);
    g->started = 1;
    g->result = sys(NR_FTRUNCATE_, g->fd, g->size);
    return 0;
}

// A growth by truncation on CPU 1 while CPU 0 stores through a shared
// mapping at the end of each size it sees, and fsyncs: every size seen has
// its blocks, so each fsync gives 0 and each byte stays.  (The mix's users
// met EIO from such fsyncs, with no message: the size was grown before the
// zero-fill had given it blocks, so the write-back of a stored page found
// none, and a zero-fill reaching the page later wiped the store.)
inline int store_beside_growth(const char* path, long grown, int rounds)
{
    constexpr long NR_FSYNC_ = 4118, NR_PREAD64_ = 4200, NR_SCHED_SETAFFINITY_ = 4239;
    unsigned long cpu0 = 1, both = 3;
    sys(NR_SCHED_SETAFFINITY_, 0, sizeof cpu0, (long)&cpu0);
    static unsigned char head[4096];
    memset(head, 0x11, sizeof head);
    for (int round = 0; round < rounds; round++) {
        int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
        CHECK(fd >= 0 && write(fd, head, sizeof head) == (int)sizeof head);
        auto* map = static_cast<volatile unsigned char*>(mmap(nullptr, grown, 3 /* read, write */, 1 /* shared */, fd, 0));
        CHECK(!mmap_failed((void*)map));
        growth_beside g = {fd, grown, 0, 1};
        uthread::thread t;
        CHECK(uthread::spawn(&t, grow_on_cpu1, &g) > 0);
        while (!g.started) {
        }
        long stored[32];
        int nstored = 0, failed = 0;
        long seen = sizeof head;
        while (g.result == 1 && nstored < 32) {
            stat64 st;
            if (stat(path, &st) || st.st_size <= seen)
                continue;
            seen = st.st_size;
            map[seen - 1] = (unsigned char)(0x5a + nstored);
            stored[nstored++] = seen - 1;
            int err = sys(NR_FSYNC_, fd);
            if (err && !failed++)
                printf("%s: round %d: the fsync after a store at %ld of %ld gave %d\n", path, round, seen - 1,
                       grown, err);
        }
        uthread::join(&t);
        // The growth is long enough for a store to land inside it.
        CHECK(nstored > 0);
        CHECK(g.result == 0 && failed == 0 && sys(NR_FSYNC_, fd) == 0);
        for (int k = 0; k < nstored; k++) {
            unsigned char got = 0;
            CHECK(sys(NR_PREAD64_, fd, (long)&got, 1, 0, stored[k], 0) == 1);
            if (got != (unsigned char)(0x5a + k))
                printf("%s: round %d: the byte stored at %ld reads %02x\n", path, round, stored[k], got);
            CHECK(got == (unsigned char)(0x5a + k));
        }
        CHECK(munmap((void*)map, grown) == 0 && close(fd) == 0);
    }
    sys(NR_SCHED_SETAFFINITY_, 0, sizeof both, (long)&both);
    return 0;
}

inline bool proc_mounts_has(const char* text)
{
    static char buf[2048];
    if (slurp("/proc/mounts", buf, sizeof buf) < 0)
        return false;
    const char* p = buf;
    int len = (int)strlen(text);
    for (; *p; p++)
        if (!memcmp(p, text, len))
            return true;
    return false;
}

// A disk on a USB stick appears only after the stick's delayed scan.
inline int wait_for(const char* path)
{
    stat64 st;
    for (int k = 0; k < 300 && stat(path, &st) != 0; k++) {
        long ts[2] = {0, 50 * 1000000};
        sys(nr::nanosleep, (long)ts, 0);
    }
    return stat(path, &st);
}

// Writes size bytes of pattern seed through a shared mapping of a new file.
inline int write_mapped(const char* path, long size, int seed)
{
    constexpr long NR_FTRUNCATE_ = 4093;
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    CHECK(fd >= 0 && sys(NR_FTRUNCATE_, fd, size) == 0);
    unsigned char* p = static_cast<unsigned char*>(mmap(nullptr, size, 3 /* read, write */, 1 /* shared */, fd, 0));
    CHECK(!mmap_failed(p));
    for (long k = 0; k < size; k++)
        p[k] = pattern_byte(k, seed);
    CHECK(munmap(p, size) == 0);
    close(fd);
    return 0;
}

// Three processes change one volume at once: each writes files into a
// shared folder, moves some into a folder of its own, deletes others and
// appends to a log of its own, while the first also lists the shared
// folder again and again.  verify_load checks what worker k left, also
// after a new mount.
constexpr int LOAD_WORKERS = 3, LOAD_FILES = 48;

inline long load_size(int k, int i) { return (i * 977 + k * 311) % 6000; }

inline void load_path(char* out, int size, const char* root, int k, int i, bool moved)
{
    if (moved)
        snprintf(out, size, "%s/own%d/f%d-%d", root, k, k, i);
    else
        snprintf(out, size, "%s/shared/f%d-%d", root, k, i);
}

inline int verify_load(const char* root, int k)
{
    char path[96];
    stat64 st;
    for (int i = 0; i < LOAD_FILES; i++) {
        bool moved = i % 3 == 1, gone = !moved && i % 5 == 0;
        load_path(path, sizeof path, root, k, i, moved);
        if (gone) {
            CHECK(stat(path, &st) < 0);
            continue;
        }
        CHECK(file_has_pattern(path, load_size(k, i), k + i));
        load_path(path, sizeof path, root, k, i, !moved);
        CHECK(stat(path, &st) < 0);
    }
    snprintf(path, sizeof path, "%s/log%d", root, k);
    CHECK(file_has_pattern(path, LOAD_FILES * 1000L, k));
    return 0;
}

inline int load_worker(const char* root, int k)
{
    constexpr long NR_UNLINK_ = 4010, NR_RENAME_ = 4038;
    char path[96], to[96];
    snprintf(path, sizeof path, "%s/own%d", root, k);
    CHECK(mkdir(path) == 0);
    snprintf(path, sizeof path, "%s/log%d", root, k);
    int log = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    CHECK(log >= 0);
    static unsigned char buf[1000];
    static char names[4096];
    for (int i = 0; i < LOAD_FILES; i++) {
        load_path(path, sizeof path, root, k, i, false);
        CHECK(write_pattern(path, load_size(k, i), k + i) == 0);
        if (i % 3 == 1) {
            load_path(to, sizeof to, root, k, i, true);
            CHECK(sys(NR_RENAME_, (long)path, (long)to) == 0);
        } else if (i % 5 == 0) {
            CHECK(sys(NR_UNLINK_, (long)path) == 0);
        }
        for (int b = 0; b < 1000; b++)
            buf[b] = pattern_byte(i * 1000L + b, k);
        CHECK(write(log, buf, 1000) == 1000);
        if (k == 0) {
            snprintf(path, sizeof path, "%s/shared", root);
            CHECK(list_names(path, names, sizeof names) >= 0);
        }
    }
    close(log);
    return verify_load(root, k);
}

inline int run_load(const char* root)
{
    char path[96];
    snprintf(path, sizeof path, "%s/shared", root);
    CHECK(mkdir(path) == 0);
    pid_t pids[LOAD_WORKERS];
    for (int k = 0; k < LOAD_WORKERS; k++) {
        pids[k] = fork();
        if (pids[k] == 0)
            exit_(load_worker(root, k));
        CHECK(pids[k] > 0);
    }
    for (int k = 0; k < LOAD_WORKERS; k++) {
        int status = -1;
        CHECK(waitpid(pids[k], &status, 0) == pids[k]);
        if (status)
            printf("    load worker %d failed (status 0x%x)\n", k, status);
        CHECK(status == 0);
    }
    return 0;
}

}  // namespace fsutil
