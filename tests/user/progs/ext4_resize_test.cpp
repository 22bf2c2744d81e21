// Growing mounted ext4 volumes and moving extents between files, on SATA
// disks made by mke2fs (resizecheck.py): sda has 64-bit descriptors, a
// resize inode with one reserved descriptor block and a short last group;
// sdb has neither a resize inode nor 64-bit block numbers.  The host runs
// e2fsck and debugfs on both afterwards.
#include "../rt/utest.h"

namespace {

using namespace utest;

constexpr long NR_UMOUNT2 = 4052, NR_MKDIR = 4039, NR_PREAD64 = 4200, NR_PWRITE64 = 4201, NR_FSYNC = 4118,
               NR_IOCTL = 4054, NR_SETUID = 4023, NR_FALLOCATE = 4320, NR_UNLINK = 4010, NR_FCHMOD = 4094,
               NR_SCHED_SETAFFINITY = 4239;
constexpr unsigned GROUP_EXTEND = 0x80046607, GROUP_ADD = 0x80286608, RESIZE_FS = 0x80086610,
                   MOVE_EXT = 0xC028660F, FIEMAP = 0xC020660B, SETFLAGS = 0x80046602;
constexpr u32 FL_IMMUTABLE = 0x10, FL_EXTENTS = 0x80000;
constexpr unsigned LOOP_SET_FD = 0x4C00, LOOP_CLR_FD = 0x4C01;
constexpr int EPERM = 1, EBADF = 9, EBUSY = 16, EFAULT = 14, EINVAL = 22, ENOSPC = 28, EOPNOTSUPP = 122;
constexpr int O_EXCL = 0x400;
constexpr u32 BPG = 1024;  // blocks per group of both volumes
constexpr u32 COMPAT_RESIZE_INODE = 0x10, INCOMPAT_META_BG = 0x10, BG_ITABLE_ZEROED = 0x4;

int mount(const char* src, const char* dir) { return sys(nr::mount, (long)src, (long)dir, (long)"ext4", 0, 0); }
int umount(const char* dir) { return sys(NR_UMOUNT2, (long)dir, 0); }
int mkdir(const char* path) { return sys(NR_MKDIR, (long)path, 0755); }
int ioctl(int fd, unsigned cmd, const void* arg) { return sys(NR_IOCTL, fd, cmd, (long)arg); }

struct super {
    u32 blocks, reserved_gdt, compat, incompat, first_meta_bg;
};

// The primary superblock as the volume's own buffers hold it.
bool read_super(const char* dev, super* s)
{
    static unsigned char sb[1024];
    int fd = open(dev, O_RDONLY);
    if (fd < 0)
        return false;
    bool ok = sys(NR_PREAD64, fd, (long)sb, sizeof sb, 0, 1024, 0) == (long)sizeof sb;
    close(fd);
    auto le32 = [](const unsigned char* p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; };
    s->blocks = le32(sb + 4);
    s->reserved_gdt = sb[0xCE] | sb[0xCF] << 8;
    s->compat = le32(sb + 0x5C);
    s->incompat = le32(sb + 0x60);
    s->first_meta_bg = le32(sb + 0x104);
    return ok;
}

// The flags of a group's descriptor in the classic table (1 KiB blocks:
// the table starts at block 2).
int group_flags(const char* dev, u32 group)
{
    unsigned char sb[1024], desc[64];
    int fd = open(dev, O_RDONLY);
    if (fd < 0)
        return -1;
    int flags = -1;
    if (sys(NR_PREAD64, fd, (long)sb, sizeof sb, 0, 1024, 0) == (long)sizeof sb) {
        u32 size = (sb[0x60] & 0x80) ? (u32)(sb[0xFE] | sb[0xFF] << 8) : 32;
        if (sys(NR_PREAD64, fd, (long)desc, sizeof desc, 0, 2048 + group * size, 0) == (long)sizeof desc)
            flags = desc[0x12] | desc[0x13] << 8;
    }
    close(fd);
    return flags;
}

u32 blocks_of(const char* dev)
{
    super s{};
    return read_super(dev, &s) ? s.blocks : 0;
}

unsigned char pat(long k, int seed) { return (unsigned char)(k * 131 + k / 1024 + seed); }

int write_pattern(const char* path, long size, int seed)
{
    static unsigned char buf[8192];
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return fd;
    for (long off = 0; off < size;) {
        int n = size - off < (long)sizeof buf ? (int)(size - off) : (int)sizeof buf;
        for (int k = 0; k < n; k++)
            buf[k] = pat(off + k, seed);
        if (write(fd, buf, n) != n) {
            close(fd);
            return -1;
        }
        off += n;
    }
    int err = sys(NR_FSYNC, fd);
    close(fd);
    return err;
}

bool has_pattern(const char* path, long size, int seed)
{
    static unsigned char buf[8192];
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return false;
    long off = 0;
    for (;;) {
        int n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        for (int k = 0; k < n; k++)
            if (buf[k] != pat(off + k, seed)) {
                close(fd);
                return false;
            }
        off += n;
    }
    close(fd);
    return off == size;
}

void nap(long ms)
{
    const long ts[2] = {ms / 1000, (ms % 1000) * 1000000};
    sys(nr::nanosleep, (long)ts, 0);
}

// A request that only the administrator may make, made by somebody else.
int as_user(int fd, unsigned cmd, const void* arg)
{
    pid_t pid = fork();
    if (pid == 0)
        exit_(sys(NR_SETUID, 1000) == 0 && ioctl(fd, cmd, arg) == -EPERM ? 0 : 1);
    int status = -1;
    waitpid(pid, &status, 0);
    return status;
}

struct group_input {
    u32 group, pad;
    u64 block_bitmap, inode_bitmap, inode_table;
    u32 blocks_count;
    unsigned short reserved_blocks, unused;
};
static_assert(sizeof(group_input) == 40);

// Extending the short last group: to the current size, smaller, one
// block, then past the group's end (which only finishes the group), then
// with the group full.
int test_extend_last_group()
{
    CHECK(mount("/dev/sda", "/mnt") == 0);
    CHECK(write_pattern("/mnt/before.bin", 300 * 1024, 1) == 0);
    int fd = open("/mnt", O_RDONLY);
    CHECK(fd >= 0 && blocks_of("/dev/sda") == 6000);
    u32 n = 6000;
    CHECK(ioctl(fd, GROUP_EXTEND, &n) == 0);
    n = 5000;
    CHECK(ioctl(fd, GROUP_EXTEND, &n) == -EINVAL);
    CHECK(as_user(fd, GROUP_EXTEND, &n) == 0);
    CHECK(ioctl(fd, GROUP_EXTEND, (void*)16) == -EFAULT);
    n = 6001;
    CHECK(ioctl(fd, GROUP_EXTEND, &n) == 0 && blocks_of("/dev/sda") == 6001);
    n = 7000;
    CHECK(ioctl(fd, GROUP_EXTEND, &n) == 0 && blocks_of("/dev/sda") == 1 + 6 * BPG);
    CHECK(ioctl(fd, GROUP_EXTEND, &n) == -EPERM);
    close(fd);
    CHECK(has_pattern("/mnt/before.bin", 300 * 1024, 1));
    CHECK(umount("/mnt") == 0);
    return 0;
}

// Descriptions of group 6 (no superblock copy) that must be refused, then
// groups 6 and 7 (7 carries copies: its reserved block joins the resize
// inode's lists).
int test_group_add()
{
    CHECK(mount("/dev/sda", "/mnt") == 0);
    int fd = open("/mnt", O_RDONLY);
    super s{};
    CHECK(fd >= 0 && read_super("/dev/sda", &s) && s.blocks == 1 + 6 * BPG && s.reserved_gdt == 1);
    const u64 start = s.blocks;
    const group_input good{6, 0, start, start + 1, start + 2, BPG, 0, 0};

    struct {
        const char* what;
        group_input in;
    } bad[] = {
        {"wrong group", {7, 0, start, start + 1, start + 2, BPG, 0, 0}},
        {"bitmaps the same", {6, 0, start, start, start + 2, BPG, 0, 0}},
        {"bitmap outside", {6, 0, start + BPG, start + 1, start + 2, BPG, 0, 0}},
        {"table past the end", {6, 0, start, start + 1, start + BPG - 8, BPG, 0, 0}},
        {"bitmap in the table", {6, 0, start + 4, start + 1, start + 2, BPG, 0, 0}},
        {"reserve too high", {6, 0, start, start + 1, start + 2, BPG, BPG / 5 + 1, 0}},
        {"too few blocks", {6, 0, start, start + 1, start + 2, 20, 0, 0}},
        {"larger than a group", {6, 0, start, start + 1, start + 2, 2 * BPG, 0, 0}},
    };
    for (auto& b : bad) {
        int err = ioctl(fd, GROUP_ADD, &b.in);
        if (err != -EINVAL)
            printf("    %s: %d\n", b.what, err);
        CHECK(err == -EINVAL);
    }
    CHECK(as_user(fd, GROUP_ADD, &good) == 0);
    CHECK(blocks_of("/dev/sda") == start);

    CHECK(ioctl(fd, GROUP_ADD, &good) == 0 && blocks_of("/dev/sda") == start + BPG);
    CHECK(ioctl(fd, GROUP_ADD, &good) == -EINVAL);
    // Group 7: superblock, one descriptor block and one reserved block.
    const u64 g7 = start + BPG;
    group_input in7{7, 0, g7 + 3, g7 + 4, g7 + 5, BPG, 10, 0};
    group_input over{7, 0, g7 + 1, g7 + 4, g7 + 5, BPG, 10, 0};
    CHECK(ioctl(fd, GROUP_ADD, &over) == -EINVAL);
    CHECK(ioctl(fd, GROUP_ADD, &in7) == 0 && blocks_of("/dev/sda") == g7 + BPG);
    close(fd);
    // The added groups' inode tables are zeroed in the background.
    bool zeroed = false;
    for (int k = 0; k < 300 && !zeroed; k++) {
        int f6 = group_flags("/dev/sda", 6), f7 = group_flags("/dev/sda", 7);
        zeroed = f6 >= 0 && f7 >= 0 && (f6 & f7 & BG_ITABLE_ZEROED);
        if (!zeroed)
            nap(100);
    }
    CHECK(zeroed);
    CHECK(write_pattern("/mnt/added.bin", 200 * 1024, 2) == 0);
    CHECK(has_pattern("/mnt/before.bin", 300 * 1024, 1));
    CHECK(umount("/mnt") == 0);
    return 0;
}

// Growing to 40 groups: the reserved descriptor block carries the volume
// to 32 groups, then it turns to meta groups for the rest; the new last
// group is short.  Absurd sizes are refused first.
int test_resize_fs()
{
    CHECK(mount("/dev/sda", "/mnt") == 0);
    int fd = open("/mnt", O_RDONLY);
    u32 now = blocks_of("/dev/sda");
    CHECK(fd >= 0 && now == 1 + 8 * BPG);
    struct {
        u64 n;
        int err;
    } absurd[] = {
        {now - 100, -EINVAL},                  // smaller
        {48 * 1024 + 1, -ENOSPC},              // past the disk
        {0, -ENOSPC},
        {1ULL << 40, -ENOSPC},
        {~0ULL, -ENOSPC},
    };
    for (auto& a : absurd) {
        int err = ioctl(fd, RESIZE_FS, &a.n);
        if (err != a.err)
            printf("    resize to %llu: %d\n", (unsigned long long)a.n, err);
        CHECK(err == a.err);
    }
    u64 same = now;
    CHECK(ioctl(fd, RESIZE_FS, &same) == 0 && blocks_of("/dev/sda") == now);
    u64 n = 40 * 1024;
    CHECK(as_user(fd, RESIZE_FS, &n) == 0);
    // Resizes exclude each other: another process's requests meet this
    // one running and are turned away until it ends (and its own turn
    // this one away meanwhile).
    // gate[0]: the other process is asking; gate[1]: this one's resize
    // has ended.  The other asks until it has been turned away and then
    // let in, or until the resize ended without turning it away.
    auto* gate = static_cast<volatile int*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    CHECK(!mmap_failed((void*)gate));
    gate[0] = 0;
    gate[1] = 0;
    pid_t other = fork();
    if (other == 0) {
        u32 zero = 0;
        bool busy = false;
        gate[0] = 1;
        for (;;) {
            bool ended = gate[1];
            int err = ioctl(fd, GROUP_EXTEND, &zero);
            if (err == -EBUSY)
                busy = true;
            else if (err)
                exit_(err < 0 && -err < 100 ? 100 + -err : 2);
            else if (busy)
                exit_(0);
            else if (ended)
                exit_(3);
        }
    }
    while (!gate[0])
        sched_yield();
    nap(20);
    int err;
    while ((err = ioctl(fd, RESIZE_FS, &n)) == -EBUSY)
        ;
    gate[1] = 1;
    CHECK(err == 0);
    int status = -1;
    CHECK(waitpid(other, &status, 0) == other);
    if (status)
        printf("    the other process: status 0x%x (exit 3: never turned away, 100 + E: error E)\n", status);
    CHECK(status == 0);
    super s{};
    CHECK(read_super("/dev/sda", &s) && s.blocks == 40 * 1024);
    CHECK(!(s.compat & COMPAT_RESIZE_INODE) && (s.incompat & INCOMPAT_META_BG) && s.first_meta_bg == 2);
    close(fd);

    // Room in the new groups, and the old files as they were.
    CHECK(write_pattern("/mnt/after.bin", 6 * 1024 * 1024, 3) == 0);
    CHECK(has_pattern("/mnt/before.bin", 300 * 1024, 1) && has_pattern("/mnt/added.bin", 200 * 1024, 2));
    CHECK(umount("/mnt") == 0);
    CHECK(mount("/dev/sda", "/mnt") == 0);
    CHECK(has_pattern("/mnt/after.bin", 6 * 1024 * 1024, 3));
    // Growing again, now in meta groups only.
    fd = open("/mnt", O_RDONLY);
    n = 44 * 1024;
    CHECK(fd >= 0 && ioctl(fd, RESIZE_FS, &n) == 0 && blocks_of("/dev/sda") == 44 * 1024);
    close(fd);
    CHECK(umount("/mnt") == 0);
    return 0;
}

// Without a resize inode the volume turns to meta groups at once (while
// another process writes files); without 64-bit block numbers it cannot
// pass 2^32 blocks.
int test_resize_without_resize_inode()
{
    CHECK(mount("/dev/sdb", "/mnt") == 0);
    CHECK(write_pattern("/mnt/before.bin", 100 * 1024, 4) == 0);
    int fd = open("/mnt", O_RDONLY);
    CHECK(fd >= 0 && blocks_of("/dev/sdb") == 4000);
    u64 n = (1ULL << 32) + 1024;
    CHECK(ioctl(fd, RESIZE_FS, &n) == -EINVAL);
    // Files are written on the other CPU while the groups come in.
    pid_t writer = fork();
    if (writer == 0) {
        char path[32];
        for (int k = 0; k < 24; k++) {
            snprintf(path, sizeof path, "/mnt/during-%d", k);
            if (write_pattern(path, 48 * 1024, 10 + k))
                exit_(1);
        }
        exit_(0);
    }
    n = 40000;
    CHECK(ioctl(fd, RESIZE_FS, &n) == 0);
    int status = -1;
    CHECK(waitpid(writer, &status, 0) == writer && status == 0);
    for (int k = 0; k < 24; k++) {
        char path[32];
        snprintf(path, sizeof path, "/mnt/during-%d", k);
        CHECK(has_pattern(path, 48 * 1024, 10 + k));
    }
    super s{};
    CHECK(read_super("/dev/sdb", &s) && s.blocks == 40000 && (s.incompat & INCOMPAT_META_BG) && s.first_meta_bg == 1);
    close(fd);
    CHECK(write_pattern("/mnt/after.bin", 2 * 1024 * 1024, 5) == 0);
    CHECK(has_pattern("/mnt/before.bin", 100 * 1024, 4));
    CHECK(umount("/mnt") == 0);
    return 0;
}

struct move_extent {
    u32 reserved, donor_fd;
    u64 orig_start, donor_start, len, moved_len;
};
static_assert(sizeof(move_extent) == 40);

struct fiemap_head {
    u64 start, length;
    u32 flags, mapped, count, reserved;
};

// Extents of a file, as FIEMAP counts them.
int extents_of(int fd)
{
    fiemap_head fm{0, ~0ULL, 1, 0, 0, 0};
    return ioctl(fd, FIEMAP, &fm) == 0 ? (int)fm.mapped : -1;
}

int fallocate(int fd, u64 len) { return sys(NR_FALLOCATE, fd, 0, 0, 0, (long)(u32)len, (long)(len >> 32)); }

// A file written block by block in turn with another has many extents;
// moved onto a donor allocated in one piece it has few, with the same
// bytes.
int test_move_extents()
{
    CHECK(mount("/dev/sdb", "/mnt") == 0);
    constexpr int BLOCKS = 160;
    static unsigned char buf[1024];
    int a = open("/mnt/frag.bin", O_RDWR | O_CREAT | O_TRUNC, 0644);
    int b = open("/mnt/other.bin", O_RDWR | O_CREAT | O_TRUNC, 0644);
    CHECK(a >= 0 && b >= 0);
    for (int i = 0; i < BLOCKS; i++) {
        for (int k = 0; k < 1024; k++)
            buf[k] = pat(i * 1024 + k, 6);
        CHECK(write(a, buf, 1024) == 1024 && sys(NR_FSYNC, a) == 0);
        memset(buf, 'o', sizeof buf);
        CHECK(write(b, buf, 1024) == 1024 && sys(NR_FSYNC, b) == 0);
    }
    int before = extents_of(a);
    CHECK(before >= 4);

    int d = open("/mnt/donor.tmp", O_WRONLY | O_CREAT | O_EXCL, 0600);
    CHECK(d >= 0 && fallocate(d, BLOCKS * 1024) == 0);
    int after_alloc = extents_of(d);
    CHECK(after_alloc >= 1 && after_alloc < before);

    // Requests that must be refused, nothing moved.
    int ro = open("/mnt/frag.bin", O_RDONLY);
    int dir = open("/mnt", O_RDONLY);
    CHECK(mount("/dev/sda", "/mnt2") == 0);
    int elsewhere = open("/mnt2/before.bin", O_RDWR);
    int setuid = open("/mnt/setuid.bin", O_RDWR | O_CREAT, 04755);
    CHECK(ro >= 0 && dir >= 0 && elsewhere >= 0 && setuid >= 0);
    CHECK(write(setuid, buf, 1024) == 1024 && sys(NR_FCHMOD, setuid, 04755) == 0);
    int immutable = open("/mnt/immutable.bin", O_RDWR | O_CREAT, 0644);
    u32 flags = FL_EXTENTS | FL_IMMUTABLE;
    CHECK(immutable >= 0 && write(immutable, buf, 1024) == 1024 && ioctl(immutable, SETFLAGS, &flags) == 0);
    struct {
        const char* what;
        int target;
        move_extent me;
        int err;
    } refused[] = {
        {"same file", a, {0, (u32)a, 0, 0, BLOCKS, 0}, -EINVAL},
        {"read-only target", ro, {0, (u32)d, 0, 0, BLOCKS, 0}, -EBADF},
        {"directory donor", a, {0, (u32)dir, 0, 0, BLOCKS, 0}, -EBADF},
        {"no donor", a, {0, 999, 0, 0, BLOCKS, 0}, -EBADF},
        {"other volume", a, {0, (u32)elsewhere, 0, 0, BLOCKS, 0}, -EINVAL},
        {"unaligned starts", a, {0, (u32)d, 0, 1, BLOCKS, 0}, -EINVAL},
        {"past the end", a, {0, (u32)d, BLOCKS, BLOCKS, 4, 0}, -EINVAL},
        {"huge length", a, {0, (u32)d, 0, 0, 1ULL << 32, 0}, -EINVAL},
        {"huge start", a, {0, (u32)d, 0xFFFFFFFFULL, 0xFFFFFFFFULL, 1, 0}, -EINVAL},
        {"zero length", a, {0, (u32)d, 0, 0, 0, 0}, -EINVAL},
        {"set-user-ID donor", a, {0, (u32)setuid, 0, 0, 1, 0}, -EINVAL},
        {"immutable donor", a, {0, (u32)immutable, 0, 0, 1, 0}, -EPERM},
    };
    for (auto& r : refused) {
        r.me.moved_len = 77;
        int err = ioctl(r.target, MOVE_EXT, &r.me);
        if (err != r.err || r.me.moved_len != (r.err == -EBADF ? 77u : 0u))
            printf("    %s: %d moved %llu\n", r.what, err, (unsigned long long)r.me.moved_len);
        CHECK(err == r.err);
    }
    CHECK(ioctl(a, MOVE_EXT, (void*)16) == -EFAULT);
    close(ro);
    close(dir);
    close(elsewhere);
    close(setuid);
    flags = FL_EXTENTS;
    CHECK(ioctl(immutable, SETFLAGS, &flags) == 0);
    close(immutable);
    CHECK(umount("/mnt2") == 0);

    // The whole file; the length runs past its end and is cut to it.
    move_extent me{0, (u32)d, 0, 0, BLOCKS + 100, 0};
    int err = ioctl(a, MOVE_EXT, &me);
    if (err || me.moved_len != BLOCKS)
        printf("    move: %d moved %llu\n", err, (unsigned long long)me.moved_len);
    CHECK(err == 0 && me.moved_len == BLOCKS);
    int after = extents_of(a);
    printf("    frag.bin: %d extents before, %d after\n", before, after);
    CHECK(after >= 1 && after < before);
    close(a);
    close(b);
    close(d);
    CHECK(sys(NR_UNLINK, (long)"/mnt/donor.tmp") == 0);
    CHECK(has_pattern("/mnt/frag.bin", BLOCKS * 1024, 6));
    CHECK(umount("/mnt") == 0);
    CHECK(mount("/dev/sdb", "/mnt") == 0);
    CHECK(has_pattern("/mnt/frag.bin", BLOCKS * 1024, 6));
    CHECK(umount("/mnt") == 0);
    return 0;
}

int pwrite(int fd, const void* buf, int len, u32 off) { return sys(NR_PWRITE64, fd, (long)buf, len, 0, off, 0); }

long move(int target, int donor, u64 start, u64 len, u64* moved)
{
    move_extent me{0, (u32)donor, start, start, len, 0};
    long err = ioctl(target, MOVE_EXT, &me);
    *moved = me.moved_len;
    return err;
}

bool all_bytes(int fd, u32 off, int len, unsigned char want)
{
    static unsigned char buf[1024];
    for (int done = 0; done < len; done += 1024) {
        int n = len - done < 1024 ? len - done : 1024;
        if (sys(NR_PREAD64, fd, (long)buf, n, 0, off + done, 0) != n)
            return false;
        for (int k = 0; k < n; k++)
            if (buf[k] != want)
                return false;
    }
    return true;
}

// The middle of one extent (which splits it in three) and its tail up to
// a partial last block, a range of
// preallocated blocks on both sides (nothing to copy), a range that
// starts in a hole and one that lies entirely in it.
int test_move_extents_edges()
{
    CHECK(mount("/dev/sdb", "/mnt") == 0);
    static unsigned char buf[48 * 1024];
    memset(buf, 'm', sizeof buf);
    u64 moved = 0;

    int t = open("/mnt/middle.bin", O_RDWR | O_CREAT | O_TRUNC, 0644);
    int d = open("/mnt/d1.tmp", O_RDWR | O_CREAT | O_TRUNC, 0600);
    // The file ends inside its last block.
    constexpr int SIZE = sizeof buf - 100;
    CHECK(t >= 0 && d >= 0 && write(t, buf, SIZE) == SIZE && sys(NR_FSYNC, t) == 0);
    CHECK(extents_of(t) == 1 && fallocate(d, sizeof buf) == 0);
    CHECK(move(t, d, 8, 8, &moved) == 0 && moved == 8);
    CHECK(extents_of(t) == 3 && all_bytes(t, 0, SIZE, 'm'));
    CHECK(move(t, d, 40, 8, &moved) == 0 && moved == 8);
    CHECK(extents_of(t) == 4 && all_bytes(t, 0, SIZE, 'm'));
    close(t);
    close(d);

    t = open("/mnt/prealloc.bin", O_RDWR | O_CREAT | O_TRUNC, 0644);
    d = open("/mnt/d2.tmp", O_RDWR | O_CREAT | O_TRUNC, 0600);
    CHECK(t >= 0 && d >= 0 && fallocate(t, 16 * 1024) == 0 && fallocate(d, 16 * 1024) == 0);
    CHECK(move(t, d, 0, 16, &moved) == 0 && moved == 16);
    CHECK(all_bytes(t, 0, 16 * 1024, 0));
    close(t);
    close(d);

    t = open("/mnt/hole.bin", O_RDWR | O_CREAT | O_TRUNC, 0644);
    d = open("/mnt/d3.tmp", O_RDWR | O_CREAT | O_TRUNC, 0600);
    CHECK(t >= 0 && d >= 0 && pwrite(t, buf, 4 * 1024, 8 * 1024) == 4 * 1024 && sys(NR_FSYNC, t) == 0);
    CHECK(fallocate(d, 12 * 1024) == 0);
    CHECK(move(t, d, 2, 4, &moved) == -EINVAL && moved == 0);
    CHECK(move(t, d, 0, 12, &moved) == 0 && moved == 4);
    CHECK(all_bytes(t, 0, 8 * 1024, 0) && all_bytes(t, 8 * 1024, 4 * 1024, 'm'));
    close(t);
    close(d);
    static const char* const tmps[] = {"/mnt/d1.tmp", "/mnt/d2.tmp", "/mnt/d3.tmp"};
    for (const char* tmp : tmps)
        CHECK(sys(NR_UNLINK, (long)tmp) == 0);
    CHECK(umount("/mnt") == 0);
    return 0;
}

void pin_to(int cpu)
{
    unsigned long mask = 1ul << cpu;
    sys(NR_SCHED_SETAFFINITY, 0, sizeof mask, (long)&mask);
}

// Every block of [off, off + len) of the file holds one byte throughout,
// from 'A' on or the donor's first 'd'.
bool uniform_blocks(int fd, u32 off, int len)
{
    static unsigned char blk[1024];
    for (int done = 0; done < len; done += 1024) {
        if (sys(NR_PREAD64, fd, (long)blk, 1024, 0, off + done, 0) != 1024)
            return false;
        if (blk[0] != 'd' && (blk[0] < 'A' || blk[0] > 'Z'))
            return false;
        for (int k = 1; k < 1024; k++)
            if (blk[k] != blk[0])
                return false;
    }
    return true;
}

// After a move the donor owns the target's former blocks: reading it
// through pages cached or mapped before the move must give what it holds
// on disk, also for the blocks of a page that stayed its own, while a
// process on the other CPU keeps reading it.
int test_move_extents_donor_cache()
{
    CHECK(mount("/dev/sdb", "/mnt") == 0);
    constexpr int SIZE = 16 * 1024, MOVED = 14, ROUNDS = 12;
    static unsigned char buf[SIZE];
    u64 moved = 0;
    int t = open("/mnt/cached.bin", O_RDWR | O_CREAT | O_TRUNC, 0644);
    int d = open("/mnt/cached.tmp", O_RDWR | O_CREAT | O_TRUNC, 0600);
    memset(buf, 'A', SIZE);
    CHECK(t >= 0 && d >= 0 && write(t, buf, SIZE) == SIZE && sys(NR_FSYNC, t) == 0);
    memset(buf, 'd', SIZE);
    CHECK(write(d, buf, SIZE) == SIZE && sys(NR_FSYNC, d) == 0);
    unsigned char* view = static_cast<unsigned char*>(mmap(nullptr, SIZE, 1 /* read */, 1 /* shared */, d, 0));
    CHECK(!mmap_failed(view) && view[0] == 'd' && view[SIZE - 1] == 'd');
    CHECK(all_bytes(d, 0, SIZE, 'd'));
    CHECK(move(t, d, 0, MOVED, &moved) == 0 && moved == MOVED);
    CHECK(all_bytes(t, 0, SIZE, 'A'));
    CHECK(all_bytes(d, 0, MOVED * 1024, 'A') && all_bytes(d, MOVED * 1024, SIZE - MOVED * 1024, 'd'));
    CHECK(view[0] == 'A' && view[MOVED * 1024 - 1] == 'A' && view[MOVED * 1024] == 'd');
    munmap(view, SIZE);

    pin_to(0);
    int reader = fork();
    if (reader == 0) {
        pin_to(1);
        int fd = open("/mnt/cached.tmp", O_RDONLY);
        for (;;)
            if (fd < 0 || !uniform_blocks(fd, 0, SIZE))
                exit_(1);
    }
    CHECK(reader > 0);
    for (int r = 1; r <= ROUNDS; r++) {
        unsigned char b = (unsigned char)('A' + r);
        memset(buf, b, SIZE);
        CHECK(sys(NR_PWRITE64, t, (long)buf, SIZE, 0, 0, 0) == SIZE && sys(NR_FSYNC, t) == 0);
        CHECK(move(t, d, 0, SIZE / 1024, &moved) == 0 && moved == SIZE / 1024);
        CHECK(all_bytes(t, 0, SIZE, b) && all_bytes(d, 0, SIZE, b));
    }
    int status = 0;
    CHECK(waitpid(reader, &status, 1 /* no hang */) == 0);
    kill(reader, 9);
    CHECK(waitpid(reader, &status, 0) == reader && wifsignaled(status));
    close(t);
    close(d);
    CHECK(umount("/mnt") == 0);
    CHECK(mount("/dev/sdb", "/mnt") == 0);
    d = open("/mnt/cached.tmp", O_RDONLY);
    CHECK(d >= 0 && all_bytes(d, 0, SIZE, 'A' + ROUNDS));
    close(d);
    CHECK(sys(NR_UNLINK, (long)"/mnt/cached.tmp") == 0);
    CHECK(umount("/mnt") == 0);
    return 0;
}

// Attaches /dev/loop<n> to an image of the archive and mounts it on /mnt.
int mount_loop(int n, const char* image)
{
    char dev[16];
    snprintf(dev, sizeof dev, "/dev/loop%d", n);
    int bfd = open(image, O_RDWR), fd = open(dev, O_RDWR);
    if (bfd < 0 || fd < 0)
        return -1;
    sys(NR_IOCTL, fd, LOOP_CLR_FD, 0);
    int err = sys(NR_IOCTL, fd, LOOP_SET_FD, bfd);
    close(bfd);
    close(fd);
    return err ? err : mount(dev, "/mnt");
}

// A volume with clusters refuses every resize request and moving extents;
// one marked with errors refuses resizing.
int test_refusing_volumes()
{
    CHECK(mount_loop(0, "/images/bigalloc.img") == 0);
    int a = open("/mnt/a", O_RDWR | O_CREAT, 0644), b = open("/mnt/b", O_RDWR | O_CREAT, 0644);
    CHECK(a >= 0 && b >= 0 && write(a, "a", 1) == 1 && write(b, "b", 1) == 1);
    u32 n32 = 8192;
    u64 n64 = 8192;
    const group_input in{1, 0, 8193, 8194, 8195, 1024, 0, 0};
    move_extent me{0, (u32)b, 0, 0, 1, 0};
    CHECK(ioctl(a, GROUP_EXTEND, &n32) == -EOPNOTSUPP);
    CHECK(ioctl(a, GROUP_ADD, &in) == -EOPNOTSUPP);
    CHECK(ioctl(a, RESIZE_FS, &n64) == -EOPNOTSUPP);
    CHECK(ioctl(a, MOVE_EXT, &me) == -EOPNOTSUPP && me.moved_len == 0);
    close(a);
    close(b);
    CHECK(umount("/mnt") == 0);

    CHECK(mount_loop(1, "/images/errors.img") == 0);
    int fd = open("/mnt", O_RDONLY);
    n64 = 4096;
    CHECK(fd >= 0 && ioctl(fd, RESIZE_FS, &n64) == -EPERM);
    close(fd);
    CHECK(umount("/mnt") == 0);
    return 0;
}

// A volume whose reserved descriptor block has lost its list of copies:
// growing it into a group with copies is refused, and the volume stays
// as it was and usable.
int test_damaged_reserved_blocks()
{
    CHECK(mount_loop(2, "/images/lostcopies.img") == 0);
    int fd = open("/mnt", O_RDONLY);
    u64 n = 1 + 6 * 256;
    CHECK(fd >= 0 && blocks_of("/dev/loop2") == 1 + 3 * 256);
    CHECK(ioctl(fd, RESIZE_FS, &n) == -EINVAL);
    CHECK(blocks_of("/dev/loop2") == 1 + 3 * 256);
    close(fd);
    CHECK(write_pattern("/mnt/after.bin", 100 * 1024, 7) == 0);
    CHECK(umount("/mnt") == 0);
    CHECK(mount_loop(2, "/images/lostcopies.img") == 0);
    CHECK(has_pattern("/mnt/after.bin", 100 * 1024, 7));
    CHECK(umount("/mnt") == 0);
    return 0;
}

const test_case cases[] = {
    {"extend_last_group", test_extend_last_group},
    {"group_add", test_group_add},
    {"resize_fs", test_resize_fs},
    {"resize_without_resize_inode", test_resize_without_resize_inode},
    {"move_extents", test_move_extents},
    {"move_extents_edges", test_move_extents_edges},
    {"move_extents_donor_cache", test_move_extents_donor_cache},
    {"refusing_volumes", test_refusing_volumes},
    {"damaged_reserved_blocks", test_damaged_reserved_blocks},
};

}  // namespace

int main(int, char**, char**)
{
    if (sys(nr::mount, (long)"devtmpfs", (long)"/dev", (long)"devtmpfs", 0, 0) || mkdir("/mnt") || mkdir("/mnt2")) {
        printf("ext4-resize tests: set-up failed\n");
        return 100;
    }
    return run_cases("ext4-resize", cases);
}
