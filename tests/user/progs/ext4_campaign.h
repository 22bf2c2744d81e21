// What the ext4 write-path campaigns share (resvcheck.py boots them): the
// volumes on the two SATA disks and the passes over them (each volume as
// made, then nearly full), the settings on the command line and the boot's
// orders on the console, the checks a file meets once it is fsync'd
// (no delayed extent in FIEMAP, no block counted as delayed), the files
// kept for the host with what they must hold, failures reported by kind
// without ending the run, and the power cut announced right after a
// stream's fsyncs.
//
// The host feeds one line of orders at boot:
//   "go P K [S [L]]" run from stream K of pass P to the end of the campaign
//                 (with seed S in place of the command line's, unless 0;
//                 up to pass L; "kinds=LETTERS" after them keeps the pair
//                 mix to those calls, "trace" prints every stream's calls);
//   "one P K [S]" run stream K of pass P alone (a replay; the same words
//                 may follow);
//   "recover P"   mount pass P's volume (the journal replayed) and unmount it.
// Lines the host reads, all beginning with "ext4 campaign: ":
//   "pass P VOL from K", "at P K" (progress), "FAIL KIND P K" (after the
//   failure's own lines), "keep VOL NAME SIZE SEGMENTS", "drop VOL NAME",
//   "ran STREAMS" and "cut DISK now P K" (the host's script cuts the power at
//   the disks' next write), "recovered VOL", "done STREAMS FAILURES".
#pragma once

#include "file_campaign.h"

namespace campaign {

using namespace fsutil;

constexpr unsigned FS_IOC_FIEMAP = 0xc020660b, FIEMAP_EXTENT_DELALLOC = 4, FIEMAP_EXTENT_UNWRITTEN = 0x800;

struct volume {
    const char* dev;
    int disk;  // SATA port
    int bsize;
    bool extents;  // block-mapped files refuse fallocate
    int cluster;   // blocks a cluster
};

// Made by resvcheck.py: sda 1 KiB blocks; sdb1 4 KiB; sdb2 1 KiB without
// extents; sdb3 1 KiB in 16 KiB clusters; sdb4 4 KiB in 64 KiB clusters.
constexpr volume volumes[] = {{"sda", 0, 1024, true, 1},
                              {"sdb1", 1, 4096, true, 1},
                              {"sdb2", 1, 1024, false, 1},
                              {"sdb3", 1, 1024, true, 16},
                              {"sdb4", 1, 4096, true, 16}};
constexpr int NVOLUMES = sizeof volumes / sizeof volumes[0];
// Pass 2v runs on volume v as made, pass 2v+1 on it nearly full.
constexpr int NPASSES = 2 * NVOLUMES;
inline const volume& pass_volume(int pass) { return volumes[pass / 2]; }
inline bool pass_full(int pass) { return pass & 1; }
constexpr const char* disk_names[] = {"sda", "sdb"};

enum class order_kind { go, one, recover };
struct orders {
    order_kind kind;
    int pass, stream;
    int seed;       // in place of the command line's, when not 0
    int last;       // the pass to stop before
    char kinds[24];  // "kinds=LETTERS": the calls to draw from, all when empty
    bool trace;      // "trace": every stream's calls printed before it runs
    const char* then;  // after "recover P then ": the orders that follow it
};

inline orders parse_orders(const char* line)
{
    orders o{order_kind::go, 0, 0, 0, NPASSES, {}, false, nullptr};
    const char* p = line;
    while (*p == ' ' || *p == '\r')
        p++;
    if (!strncmp_(p, "one ", 4))
        o.kind = order_kind::one;
    else if (!strncmp_(p, "recover ", 8))
        o.kind = order_kind::recover;
    while (*p && *p != ' ')
        p++;
    int nums[4] = {0, 0, 0, 0};
    for (int k = 0; k < 4; k++) {
        while (*p == ' ')
            p++;
        while (*p >= '0' && *p <= '9')
            nums[k] = nums[k] * 10 + (*p++ - '0');
    }
    o.pass = nums[0] < NPASSES ? nums[0] : NPASSES;
    o.stream = nums[1];
    o.seed = nums[2];
    o.last = nums[3] && nums[3] < NPASSES ? nums[3] : NPASSES;
    o.kinds[0] = 0;
    o.trace = strstr(line, " trace") != nullptr;
    if (const char* k = strstr(line, "kinds=")) {
        int n = 0;
        for (k += 6; *k > ' ' && n < (int)sizeof o.kinds - 1; k++)
            o.kinds[n++] = *k;
        o.kinds[n] = 0;
    }
    if (const char* then = strstr(line, " then "); then && o.kind == order_kind::recover)
        o.then = then + 6;
    return o;
}

// The boot's orders from the console; "go 0 0" when none come.
inline orders read_orders()
{
    static char line[160];
    printf("ext4 campaign: orders?\n");
    read_line(line, sizeof line);
    return parse_orders(line);
}

// Failures by kind; a failed stream is counted and the run goes on.
enum class fail : char { none, call, content, size, delayed, fiemap, free_fsync, free_delete, delayed_delete,
                         crash, mount, count };
constexpr const char* fail_names[] = {"none", "call", "content", "size", "delayed-count", "delayed-extent",
                                      "free-after-fsync", "free-after-delete", "delayed-after-delete",
                                      "crash", "mount"};
static_assert(sizeof fail_names / sizeof fail_names[0] == (int)fail::count);

inline void report_failure(fail kind, int pass, int stream)
{
    printf("ext4 campaign: FAIL %s %d %d\n", fail_names[(int)kind], pass, stream);
}

struct tally {
    int streams, failures;
    int by_kind[(int)fail::count];
};
inline tally counts;

inline void count(fail kind)
{
    counts.streams++;
    if (kind != fail::none) {
        counts.failures++;
        counts.by_kind[(int)kind]++;
    }
}

inline void print_summary()
{
    printf("ext4 campaign: done %d %d", counts.streams, counts.failures);
    for (int k = 1; k < (int)fail::count; k++)
        if (counts.by_kind[k])
            printf(" %s=%d", fail_names[k], counts.by_kind[k]);
    printf("\n");
}

inline long delayed_blocks(const volume& v)
{
    char path[64], text[32];
    snprintf(path, sizeof path, "/sys/fs/ext4/%s/delayed_allocation_blocks", v.dev);
    if (slurp(path, text, sizeof text) <= 0)
        return -1;
    long n = 0;
    for (const char* p = text; *p >= '0' && *p <= '9'; p++)
        n = n * 10 + (*p - '0');
    return n;
}

// The FIEMAP request with room for N extents.
template <int N>
struct fiemap_request {
    u64 start, length;
    u32 flags, mapped, count, reserved;
    struct {
        u64 logical, physical, length, reserved64[2];
        u32 flags, reserved[3];
    } ext[N];
};

// What FIEMAP shows in [start, start + len) that a fsync'd file must not
// hold: a delayed extent, or (when size >= 0) a written one reaching past
// the block that holds the end of file; only preallocated space may lie
// there.  The first such extent (its logical offset, length and flags),
// or false when there is none.
struct bad_extent {
    long long at, length;
    u32 flags;
    bool delayed() const { return flags & FIEMAP_EXTENT_DELALLOC; }
};

inline bool find_bad_extent(int fd, int start, int len, long long size, int bsize, bad_extent* found)
{
    constexpr int EXTENTS = 32;
    fiemap_request<EXTENTS> fm;
    static_assert(sizeof fm == 32 + EXTENTS * 56);
    u64 from = (u64)start, end = (u64)start + (u64)len;
    u64 size_end = size < 0 ? ~0ULL : ((u64)size + bsize - 1) & ~(u64)(bsize - 1);
    while (from < end) {
        memset(&fm, 0, sizeof fm);
        fm.start = from;
        fm.length = end - from;
        fm.count = EXTENTS;
        if (sys(NR_IOCTL, fd, FS_IOC_FIEMAP, (long)&fm))
            return false;  // block-mapped files have no extent map to show
        if (!fm.mapped)
            return false;
        for (u32 k = 0; k < fm.mapped; k++) {
            const auto& e = fm.ext[k];
            bool past_end = !(e.flags & FIEMAP_EXTENT_UNWRITTEN) && e.logical + e.length > size_end;
            if (e.flags & FIEMAP_EXTENT_DELALLOC || past_end) {
                *found = {(long long)e.logical, (long long)e.length, e.flags};
                return true;
            }
        }
        u64 next = fm.ext[fm.mapped - 1].logical + fm.ext[fm.mapped - 1].length;
        if (fm.mapped < EXTENTS || next <= from)
            return false;
        from = next;
    }
    return false;
}

// The first delayed extent FIEMAP shows in [start, start + len) (its
// logical offset and length), or false when there is none.
inline bool delayed_extent(int fd, int start, int len, long long* at, long long* length)
{
    bad_extent e;
    if (!find_bad_extent(fd, start, len, -1, 1, &e))
        return false;
    *at = e.at;
    *length = e.length;
    return true;
}

inline void announce_keep(const volume& v, const char* name, const unsigned char* bytes, int size)
{
    printf("ext4 campaign: keep %s %s %d ", v.dev, name, size);
    print_segments(bytes, size);
    printf("\n");
}

// Empties the disk's write cache: the superblock an unmount writes stays
// there otherwise, and a cut on either disk loses it.
inline int unmount_volume(const volume& v)
{
    int err = umount("/mnt");
    char dev[32];
    snprintf(dev, sizeof dev, "/dev/%s", disk_names[v.disk]);
    int fd = open(dev, O_RDWR);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
    return err;
}

inline int mount_volume(const volume& v)
{
    char dev[32];
    snprintf(dev, sizeof dev, "/dev/%s", v.dev);
    umount("/mnt");  // left mounted by a pass that failed
    return mount(dev, "/mnt", "ext4");
}

constexpr unsigned char DELETED_BYTE = 0xc2;  // even: never a data_byte

// Every free block written with DELETED_BYTE by a file that then gives
// back all but room blocks of it (whole clusters), committed, the volume
// then mounted again with options.  The file is written directly with the
// default options: a call allocates its blocks at once, where a buffered
// write without delayed allocation, or of journalled data, allocates and
// checksums block by block (seconds of the board's time a fill).  What an
// earlier row left of the file is kept and the file grows from there: its
// blocks hold those bytes already, and the blocks free now are all it
// writes.
inline fail fill_free_blocks_then_free(const volume& v, long room, const char* options)
{
    constexpr long NR_LSEEK = 4019, SEEK_END = 2;
    char dev[32];
    snprintf(dev, sizeof dev, "/dev/%s", v.dev);
    if (options)
        FAILS(fail::mount, umount("/mnt") == 0 && mount(dev, "/mnt", "ext4") == 0);
    int fd = open("/mnt/deleted", O_RDWR | O_CREAT | O_DIRECT, 0600);
    FAILS(fail::call, fd >= 0);
    alignas(4096) static unsigned char buf[1 << 20];
    memset(buf, DELETED_BYTE, sizeof buf);
    long size = sys(NR_LSEEK, fd, 0, SEEK_END);
    FAILS(fail::call, size >= 0);
    for (int chunk = sizeof buf; chunk >= v.bsize;) {
        int n = write(fd, buf, chunk);
        if (n > 0)
            size += n;
        else
            chunk /= 2;
    }
    FAILS(fail::call, fsync(fd) == 0);
    long cluster = (long)v.bsize * v.cluster;
    long keep = (size - room * v.bsize) / cluster * cluster;
    if (keep < 0)
        keep = 0;
    FAILS(fail::call, sys(NR_FTRUNCATE, fd, keep) == 0 && fsync(fd) == 0);
    close(fd);
    sys(NR_SYNC);
    if (options)
        FAILS(fail::mount, umount("/mnt") == 0 && mount(dev, "/mnt", "ext4", 0, options) == 0);
    return fail::none;
}

// The kept files of a volume are "kP-K" (pass and stream); at most
// KEPT of them stay, the oldest deleted first, and what it gives back must
// be exactly the blocks it held.
constexpr int KEPT = 16;

inline bool kept_name(const char* name, int* pass, int* stream)
{
    if (name[0] != 'k')
        return false;
    int n[2] = {0, 0}, k = 0;
    for (const char* p = name + 1; *p; p++) {
        if (*p == '-' && k == 0)
            k = 1;
        else if (*p >= '0' && *p <= '9')
            n[k] = n[k] * 10 + (*p - '0');
        else
            return false;
    }
    *pass = n[0];
    *stream = n[1];
    return k == 1;
}

inline fail drop_oldest_kept(const volume& v)
{
    static char names[8192];
    int count = list_names("/mnt", names, sizeof names);
    int kept = 0, oldest_pass = 1 << 30, oldest_stream = 0;
    for (char* p = names; count > 0 && *p;) {
        char* end = strchr(p, '/');
        if (end)
            *end = 0;
        int pass, stream;
        if (kept_name(p, &pass, &stream)) {
            kept++;
            if (pass < oldest_pass || (pass == oldest_pass && stream < oldest_stream))
                oldest_pass = pass, oldest_stream = stream;
        }
        if (!end)
            break;
        p = end + 1;
    }
    if (kept < KEPT)
        return fail::none;
    char path[48];
    snprintf(path, sizeof path, "/mnt/k%d-%d", oldest_pass, oldest_stream);
    stat64 st;
    FAILS(fail::call, stat(path, &st) == 0);
    long held = (long)(st.st_blocks * 512 / v.bsize), before = statfs_free("/mnt");
    FAILS(fail::call, sys(NR_UNLINK, (long)path) == 0);
    printf("ext4 campaign: drop %s k%d-%d\n", v.dev, oldest_pass, oldest_stream);
    long now = statfs_free("/mnt");
    if (now - before != held)
        printf("    deleting %s gave back %ld blocks, it held %ld\n", path, now - before, held);
    FAILS(fail::free_delete, now - before == held);
    return fail::none;
}

// Announces the cut and goes on writing, so that the disk meets the
// write the host's script cuts its power at.  Never returns.
[[noreturn]] inline void await_cut(const volume& v, int pass, int stream, int streams_run)
{
    printf("ext4 campaign: ran %d\n", streams_run);
    printf("ext4 campaign: cut %s now %d %d\n", disk_names[v.disk], pass, stream);
    int fd = open("/mnt/after-cut", O_RDWR | O_CREAT | O_TRUNC, 0644);
    static unsigned char buf[4096];
    for (int k = 0;; k++) {
        memset(buf, k, sizeof buf);
        if (fd >= 0) {
            pwrite(fd, buf, sizeof buf, (k % 64) * 4096);
            fsync(fd);
        } else {
            sys(NR_SYNC);
        }
    }
}

// The "recover P" order: the mount replays the journal the cut left.
inline int recover(int pass)
{
    const volume& v = pass_volume(pass);
    int err = mount_volume(v);
    if (err) {
        printf("ext4 campaign: mount of %s after the cut failed: %d\n", v.dev, err);
        return 1;
    }
    sys(NR_UNLINK, (long)"/mnt/after-cut");
    if (unmount_volume(v)) {
        printf("ext4 campaign: umount of %s after the cut failed\n", v.dev);
        return 1;
    }
    printf("ext4 campaign: recovered %s\n", v.dev);
    return 0;
}

// A boot's "recover P" order, and the orders after its " then " (a stream
// on the other disk, so that a cut's recovery and the next cut share a
// boot; the unmount flushed the recovered disk's cache).  Whether the
// program goes on with o; *status is its exit status otherwise.
inline bool recovered_then(orders& o, int* status)
{
    if (o.kind != order_kind::recover)
        return true;
    *status = recover(o.pass);
    if (*status || !o.then)
        return false;
    o = parse_orders(o.then);
    return o.kind != order_kind::recover;
}

}  // namespace campaign
