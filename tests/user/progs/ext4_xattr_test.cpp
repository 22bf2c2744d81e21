// Extended attributes, inline data and inline directories of ext4, on an
// image made by mke2fs and debugfs: attributes the host tools wrote are
// read back, attributes are set, replaced and removed in the inode and in
// shared attribute blocks, small files and directories live in their
// inodes until they outgrow them, and the name-space rules hold.  Run as
// /init; each case runs in a child of its own.
#include "../rt/utest.h"

namespace {

using namespace utest;

constexpr long NR_UMOUNT2 = 4052, NR_IOCTL = 4054, NR_GETDENTS64 = 4219, NR_MKDIR = 4039, NR_RMDIR = 4040,
               NR_UNLINK = 4010, NR_SETUID = 4023, NR_LSEEK = 4019, NR_FTRUNCATE = 4093, NR_FSYNC = 4118,
               NR_SYMLINK = 4083, NR_CHMOD = 4015, NR_STATFS64 = 4255, NR_SETXATTR = 4224, NR_LSETXATTR = 4225,
               NR_GETXATTR = 4227, NR_LGETXATTR = 4228, NR_LISTXATTR = 4230,
               NR_REMOVEXATTR = 4233, NR_FREMOVEXATTR = 4235, NR_FALLOCATE = 4320, NR_SYNC = 4036;
constexpr int EPERM = 1, EBADF = 9, EEXIST = 17, EINVAL = 22, ENOSPC = 28, ERANGE = 34, E2BIG = 7,
              ENODATA = 61, EOPNOTSUPP = 122, ENOTEMPTY = 93, EROFS = 30;
constexpr unsigned LOOP_SET_FD = 0x4C00;
constexpr int XATTR_CREATE = 1, XATTR_REPLACE = 2;
constexpr int BLOCK = 1024;
constexpr int XATTR_BIG = 65537;  // one byte over the largest value

int mount(const char* src, const char* dir, const char* type, long flags = 0, const char* data = nullptr)
{
    return sys(nr::mount, (long)src, (long)dir, (long)type, flags, (long)data);
}
int umount(const char* dir) { return sys(NR_UMOUNT2, (long)dir, 0); }
int mkdir(const char* path, int mode) { return sys(NR_MKDIR, (long)path, mode); }
int rmdir(const char* path) { return sys(NR_RMDIR, (long)path); }
int unlink(const char* path) { return sys(NR_UNLINK, (long)path); }

int setxattr(const char* p, const char* n, const void* v, size_t s, int f = 0)
{
    return sys(NR_SETXATTR, (long)p, (long)n, (long)v, s, f);
}
int lsetxattr(const char* p, const char* n, const void* v, size_t s, int f = 0)
{
    return sys(NR_LSETXATTR, (long)p, (long)n, (long)v, s, f);
}
int getxattr(const char* p, const char* n, void* v, size_t s) { return sys(NR_GETXATTR, (long)p, (long)n, (long)v, s); }
int lgetxattr(const char* p, const char* n, void* v, size_t s) { return sys(NR_LGETXATTR, (long)p, (long)n, (long)v, s); }
int listxattr(const char* p, char* l, size_t s) { return sys(NR_LISTXATTR, (long)p, (long)l, s); }
int removexattr(const char* p, const char* n) { return sys(NR_REMOVEXATTR, (long)p, (long)n); }

// The images are attached once, each to a loop device of its own.
int attach(int n, const char* image)
{
    char dev[32];
    snprintf(dev, sizeof dev, "/dev/loop%d", n);
    int bfd = open(image, O_RDWR);
    int fd = open(dev, O_RDWR);
    if (bfd < 0 || fd < 0)
        return -1;
    int err = sys(NR_IOCTL, fd, LOOP_SET_FD, bfd);
    close(bfd);
    close(fd);
    return err;
}

// A case that failed half-way leaves its mount behind.
int mount_loop0(long flags = 0, const char* data = nullptr)
{
    umount("/mnt");
    return mount("/dev/loop0", "/mnt", "ext4", flags, data);
}

long free_blocks()
{
    u32 buf[24];  // the 96-byte statfs64 record
    if (sys(NR_STATFS64, (long)"/mnt", sizeof buf, (long)buf))
        return -1;
    return (long)buf[6];  // f_bfree, low word
}

unsigned char pattern(int seed, int k) { return (unsigned char)('A' + (seed * 7 + k) % 26); }

void fill(char* buf, int seed, int len)
{
    for (int k = 0; k < len; k++)
        buf[k] = pattern(seed, k);
}

bool value_is(const char* path, const char* name, int seed, int len)
{
    static char buf[BLOCK];
    if (getxattr(path, name, buf, sizeof buf) != len)
        return false;
    for (int k = 0; k < len; k++)
        if ((unsigned char)buf[k] != pattern(seed, k))
            return false;
    return true;
}

// Whether the zero-separated list holds exactly these names, in any order.
bool list_is(const char* path, const char* const* names, int count)
{
    static char buf[512];
    int n = listxattr(path, buf, sizeof buf);
    int total = 0, found = 0;
    for (int k = 0; k < count; k++)
        total += strlen(names[k]) + 1;
    if (n != total || listxattr(path, nullptr, 0) != total)
        return false;
    for (int off = 0; off < n; off += strlen(buf + off) + 1)
        for (int k = 0; k < count; k++)
            if (strcmp(buf + off, names[k]) == 0)
                found++;
    return found == count;
}

bool file_is(const char* path, const char* text, int len)
{
    static char buf[4096];
    int n = slurp(path, buf, sizeof buf);
    return n == len && memcmp(buf, text, len) == 0;
}

int write_file(const char* path, const char* data, int len, bool trunc = true)
{
    int fd = open(path, O_RDWR | O_CREAT | (trunc ? O_TRUNC : 0), 0644);
    if (fd < 0)
        return fd;
    if (!trunc)
        sys(NR_LSEEK, fd, 0, 2);
    int n = write(fd, data, len);
    close(fd);
    return n == len ? 0 : -1;
}

long blocks_of(const char* path)
{
    stat64 st;
    return stat(path, &st) ? -1 : (long)st.st_blocks;
}

long size_of(const char* path)
{
    stat64 st;
    return stat(path, &st) ? -1 : (long)st.st_size;
}

int count_entries(const char* path)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    static char buf[256];  // small: several calls per directory
    int count = 0;
    for (;;) {
        int n = sys(NR_GETDENTS64, fd, (long)buf, sizeof buf);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        for (int off = 0; off < n; off += *(unsigned short*)(buf + off + 16))
            count++;
    }
    close(fd);
    return count;
}

// ---------------------------------------------------------------------------

int test_host_attributes()
{
    static const char* const names[] = {"user.small", "trusted.t", "user.big"};
    char buf[BLOCK];

    CHECK(mount_loop0(1) == 0);
    CHECK(getxattr("/mnt/attrs.txt", "user.small", buf, sizeof buf) == 5 && memcmp(buf, "hello", 5) == 0);
    CHECK(getxattr("/mnt/attrs.txt", "user.small", nullptr, 0) == 5);
    CHECK(getxattr("/mnt/attrs.txt", "user.small", buf, 2) == -ERANGE);
    CHECK(getxattr("/mnt/attrs.txt", "trusted.t", buf, sizeof buf) == 6 && memcmp(buf, "secret", 6) == 0);
    CHECK(getxattr("/mnt/attrs.txt", "user.none", buf, sizeof buf) == -ENODATA);
    // The block value: 'A' + k % 26.
    CHECK(getxattr("/mnt/attrs.txt", "user.big", buf, sizeof buf) == 800);
    for (int k = 0; k < 800; k++)
        CHECK(buf[k] == 'A' + k % 26);
    // The inline-data attribute has no name space that user space reaches.
    CHECK(getxattr("/mnt/attrs.txt", "system.data", buf, sizeof buf) == -EOPNOTSUPP);
    CHECK(list_is("/mnt/attrs.txt", names, 3));
    CHECK(listxattr("/mnt/attrs.txt", buf, 29) == -ERANGE);
    CHECK(file_is("/mnt/attrs.txt", "attrs\n", 6));

    // Files and a directory mke2fs stored inline.
    CHECK(file_is("/mnt/inl40.txt", "inline bytes: forty of them, exactly.!!\n", 40));
    char text[100];
    for (int k = 0; k < 100; k++)
        text[k] = 'a' + k % 26;
    CHECK(file_is("/mnt/inl100.txt", text, 100) && blocks_of("/mnt/inl100.txt") == 0);
    CHECK(count_entries("/mnt/idir") == 4 && file_is("/mnt/idir/a", "x\n", 2) && file_is("/mnt/idir/b", "y\n", 2));
    CHECK(umount("/mnt") == 0);
    return 0;
}

int test_set_rules()
{
    static char big[XATTR_BIG];
    char name[300], buf[64];

    CHECK(mount_loop0() == 0);
    CHECK(write_file("/mnt/rules", "r", 1) == 0);
    const char* f = "/mnt/rules";
    CHECK(setxattr(f, "user.a", "1", 1, XATTR_REPLACE) == -ENODATA);
    CHECK(setxattr(f, "user.a", "one", 3, XATTR_CREATE) == 0);
    CHECK(setxattr(f, "user.a", "two", 3, XATTR_CREATE) == -EEXIST);
    CHECK(setxattr(f, "user.a", "three", 5, XATTR_REPLACE) == 0);
    CHECK(getxattr(f, "user.a", buf, sizeof buf) == 5 && memcmp(buf, "three", 5) == 0);
    CHECK(setxattr(f, "user.a", "x", 1, 4) == -EINVAL);
    CHECK(setxattr(f, "user.", "x", 1) == -EINVAL);
    CHECK(setxattr(f, "", "x", 1) == -ERANGE);
    // A whole name of 255 bytes is taken (its entry goes to the block);
    // 256 bytes are refused.
    memcpy(name, "user.", 5);
    memset(name + 5, 'n', 250);
    name[255] = 0;
    CHECK(setxattr(f, name, "long", 4) == 0 && getxattr(f, name, buf, sizeof buf) == 4);
    name[255] = 'n';
    name[256] = 0;
    CHECK(setxattr(f, name, "long", 4) == -ERANGE);
    CHECK(setxattr(f, "user.huge", big, XATTR_BIG) == -E2BIG);
    CHECK(setxattr(f, "user.huge", big, 2 * BLOCK) == -ENOSPC);
    // An empty value is a value.
    CHECK(setxattr(f, "user.empty", "", 0) == 0 && getxattr(f, "user.empty", buf, sizeof buf) == 0);
    CHECK(removexattr(f, "user.empty") == 0 && getxattr(f, "user.empty", buf, sizeof buf) == -ENODATA);
    CHECK(removexattr(f, "user.empty") == -ENODATA);
    CHECK(sys(NR_FREMOVEXATTR, 99, (long)"user.a") == -EBADF);

    // "user." lives on files and directories only; other kinds refuse it.
    CHECK(sys(NR_SYMLINK, (long)"rules", (long)"/mnt/link") == 0);
    CHECK(lsetxattr("/mnt/link", "user.l", "1", 1) == -EPERM);
    CHECK(lgetxattr("/mnt/link", "user.l", buf, sizeof buf) == -ENODATA);
    CHECK(lsetxattr("/mnt/link", "trusted.l", "1", 1) == 0 && lgetxattr("/mnt/link", "trusted.l", buf, 8) == 1);
    CHECK(umount("/mnt") == 0);
    return 0;
}

// Many attributes of assorted sizes on one inode, set, replaced and
// removed in a fixed pseudo-random order against a model: values move
// when others change size, so every value is checked after every step.
int test_edit_sequence()
{
    constexpr int NAMES = 10;
    static const int sizes[] = {0, 1, 3, 4, 5, 8, 13, 40, 100, 300};
    int len[NAMES], seed[NAMES];
    char name[16];
    static char value[BLOCK];
    unsigned rnd = 12345;

    CHECK(mount_loop0() == 0);
    const char* f = "/mnt/edits";
    CHECK(write_file(f, "e", 1) == 0);
    for (int k = 0; k < NAMES; k++)
        len[k] = -1;
    for (int step = 0; step < 120; step++) {
        rnd = rnd * 1103515245 + 12345;
        int k = (rnd >> 16) % NAMES;
        int size = sizes[(rnd >> 8) % 10];
        snprintf(name, sizeof name, "user.n%d", k);
        if (len[k] >= 0 && ((rnd >> 4) & 3) == 0) {
            CHECK(removexattr(f, name) == 0);
            len[k] = -1;
        } else {
            fill(value, step, size);
            int err = setxattr(f, name, value, size);
            if (err == -ENOSPC)
                continue;  // inode and block full: the model keeps the old value
            CHECK(err == 0);
            len[k] = size;
            seed[k] = step;
        }
        int listed = 0;
        for (int j = 0; j < NAMES; j++) {
            snprintf(name, sizeof name, "user.n%d", j);
            if (len[j] < 0) {
                CHECK(getxattr(f, name, value, sizeof value) == -ENODATA);
            } else {
                CHECK(value_is(f, name, seed[j], len[j]));
                listed += strlen(name) + 1;
            }
        }
        CHECK(listxattr(f, nullptr, 0) == listed);
    }
    // The same after the inode was read again from disk.
    CHECK(umount("/mnt") == 0);
    CHECK(mount_loop0() == 0);
    for (int j = 0; j < NAMES; j++) {
        snprintf(name, sizeof name, "user.n%d", j);
        CHECK(len[j] < 0 ? getxattr(f, name, value, sizeof value) == -ENODATA : value_is(f, name, seed[j], len[j]));
    }
    CHECK(umount("/mnt") == 0);
    return 0;
}

// Equal attribute blocks are shared; a change gives the changer a block
// of its own, and the last user frees it.
int test_shared_blocks()
{
    static char v[600];

    CHECK(mount_loop0() == 0);
    CHECK(write_file("/mnt/sa", "a", 1) == 0 && write_file("/mnt/sb", "b", 1) == 0);
    fill(v, 1, sizeof v);
    long b0 = free_blocks();
    CHECK(setxattr("/mnt/sa", "user.shared", v, sizeof v) == 0);
    long b1 = free_blocks();
    CHECK(b1 == b0 - 1);
    CHECK(setxattr("/mnt/sb", "user.shared", v, sizeof v) == 0);
    CHECK(free_blocks() == b1);
    fill(v, 2, sizeof v);
    CHECK(setxattr("/mnt/sb", "user.shared", v, sizeof v) == 0);
    CHECK(free_blocks() == b1 - 1);
    CHECK(value_is("/mnt/sa", "user.shared", 1, sizeof v) && value_is("/mnt/sb", "user.shared", 2, sizeof v));
    // A private block changed in place is kept, even when it becomes
    // equal to another.
    fill(v, 1, sizeof v);
    CHECK(setxattr("/mnt/sb", "user.shared", v, sizeof v) == 0);
    CHECK(free_blocks() == b1 - 1);
    CHECK(umount("/mnt") == 0);

    CHECK(mount_loop0() == 0);
    CHECK(removexattr("/mnt/sa", "user.shared") == 0);
    CHECK(free_blocks() == b1 && value_is("/mnt/sb", "user.shared", 1, sizeof v));
    CHECK(unlink("/mnt/sb") == 0 && unlink("/mnt/sa") == 0);
    CHECK(free_blocks() == b0);
    CHECK(umount("/mnt") == 0);
    return 0;
}

// A small file stays in its inode, grows into the attribute area, is cut
// back, and moves to a block when it no longer fits; for each way of
// writing.
int test_inline_files()
{
    static const char* const modes[] = {nullptr, "nodelalloc", "data=journal"};
    static char text[3000], buf[3000];
    char path[32];

    for (int m = 0; m < 3; m++) {
        CHECK(mount_loop0(0, modes[m]) == 0);
        snprintf(path, sizeof path, "/mnt/small%d", m);
        fill(text, m, sizeof text);
        CHECK(write_file(path, text, 30) == 0);
        CHECK(size_of(path) == 30 && blocks_of(path) == 0 && file_is(path, text, 30));
        CHECK(write_file(path, text + 30, 70, false) == 0);
        CHECK(size_of(path) == 100 && blocks_of(path) == 0 && file_is(path, text, 100));

        int fd = open(path, O_RDWR);
        CHECK(sys(NR_FTRUNCATE, fd, 10) == 0);
        CHECK(sys(NR_FTRUNCATE, fd, 50) == 0);
        close(fd);
        memcpy(buf, text, 10);
        memset(buf + 10, 0, 40);
        CHECK(file_is(path, buf, 50) && blocks_of(path) == 0);

        // Past what the inode holds: a block of its own.
        CHECK(write_file(path, text + 50, 1950, false) == 0);
        memcpy(buf + 50, text + 50, 1950);
        fd = open(path, O_RDWR);
        CHECK(sys(NR_FSYNC, fd) == 0);
        close(fd);
        CHECK(size_of(path) == 2000 && blocks_of(path) > 0 && file_is(path, buf, 2000));
        CHECK(umount("/mnt") == 0);

        CHECK(mount_loop0() == 0);
        CHECK(file_is(path, buf, 2000));
        CHECK(umount("/mnt") == 0);
    }
    return 0;
}

// Punching a file whose bytes are inline: the range reads zeroes, in the
// cache and after a remount, and nothing else changes.  The inline bytes
// are another file's block numbers, which a walk of the block map would
// take for the file's own blocks and give back.
int test_inline_punch()
{
    constexpr unsigned FIBMAP = 0x20000001;
    constexpr int PUNCH = 3;  // PUNCH_HOLE | KEEP_SIZE
    // grow: bytes written after the fsync, not synced, so that page 0 is
    // dirty (delayed, by default) while the inode still holds the bytes.
    struct punch_case {
        const char* mode;
        int size, grow, offset, length;
    };
    static const punch_case cases[] = {
        {nullptr, 40, 0, 0, 10},       // inside the inline bytes
        {nullptr, 40, 0, 8, 2000},     // from inside them to past the end
        {nullptr, 40, 0, 100, 50},     // past the end only
        {nullptr, 8192, 0, 0, 8192},   // grown past the inline room: whole blocks too
        {nullptr, 8192, 0, 1024, 4096},
        {nullptr, 40, 3000, 10, 1500},
        {nullptr, 40, 3000, 0, 2048},
        {"nodelalloc", 40, 3000, 10, 1500},
        {"data=journal", 40, 0, 8, 20},
        {"data=journal", 40, 3000, 10, 1500},
    };
    static char victim[4 * BLOCK], buf[8192 + 1], want[8192];
    for (unsigned c = 0; c < sizeof cases / sizeof cases[0]; c++) {
        const punch_case& pc = cases[c];
        CHECK(mount_loop0(0, pc.mode) == 0);
        fill(victim, 40 + c, sizeof victim);
        CHECK(write_file("/mnt/victim", victim, sizeof victim) == 0);
        int vfd = open("/mnt/victim", O_RDWR);
        CHECK(vfd >= 0 && sys(NR_FSYNC, vfd) == 0);
        u32 blocks[10];
        for (int b = 0; b < 10; b++) {
            int block = b % 4;
            CHECK(sys(NR_IOCTL, vfd, FIBMAP, (long)&block) == 0 && block > 0);
            blocks[b] = block;
        }
        close(vfd);

        memset(want, 0, sizeof want);
        memcpy(want, blocks, sizeof blocks);
        CHECK(write_file("/mnt/punched", (const char*)blocks, sizeof blocks) == 0);
        int fd = open("/mnt/punched", O_RDWR);
        CHECK(fd >= 0 && sys(NR_FTRUNCATE, fd, pc.size) == 0 && sys(NR_FSYNC, fd) == 0);
        int size = pc.size + pc.grow;
        if (pc.grow) {
            fill(want + pc.size, c, pc.grow);
            CHECK(sys(NR_LSEEK, fd, 0, 2) == pc.size && write(fd, want + pc.size, pc.grow) == pc.grow);
        }
        CHECK(sys(NR_FALLOCATE, fd, PUNCH, pc.offset, 0, pc.length, 0) == 0);
        for (int b = pc.offset; b < pc.offset + pc.length && b < size; b++)
            want[b] = 0;
        CHECK(sys(NR_FSYNC, fd) == 0);
        close(fd);
        int n = slurp("/mnt/punched", buf, sizeof buf);
        if (n != size || memcmp(buf, want, size)) {
            int at = 0;
            while (at < n && buf[at] == want[at])
                at++;
            printf("    size %d, punch %d+%d: a read gives %d bytes, byte %d reads %d, not %d\n", size, pc.offset,
                   pc.length, n, at, buf[at], want[at]);
            return 1;
        }
        // Blocks given back go to the next file that asks.
        static char filler[32 * BLOCK];
        memset(filler, 0x5a, sizeof filler);
        CHECK(write_file("/mnt/filler", filler, sizeof filler) == 0);
        sys(NR_SYNC);
        CHECK(mount_loop0() == 0);
        bool punched = slurp("/mnt/punched", buf, sizeof buf) == size && memcmp(buf, want, size) == 0;
        static char vbuf[sizeof victim + 1];  // slurp keeps a byte for the terminator
        bool kept = slurp("/mnt/victim", vbuf, sizeof vbuf) == (int)sizeof victim &&
                    memcmp(vbuf, victim, sizeof victim) == 0;
        if (!punched || !kept)
            printf("    size %d, punch %d+%d: %s\n", size, pc.offset, pc.length,
                   !kept ? "another file's blocks were given back" : "the range does not read zeroes");
        CHECK(punched && kept);
        CHECK(unlink("/mnt/punched") == 0 && unlink("/mnt/victim") == 0 && unlink("/mnt/filler") == 0);
    }
    CHECK(umount("/mnt") == 0);
    return 0;
}

// A punch on CPU 1 while CPU 0 writes the first bytes of a new file: the
// write holds the file while its source page is read from the disk, the
// punch waits for it, and the bytes have gone inline meanwhile.  The punch
// reports success, so the range reads zeroes.
int test_inline_punch_race()
{
    constexpr long NR_SCHED_SETAFFINITY = 4239;
    constexpr int ROUNDS = 100, LEN = 50;
    static char text[4 * BLOCK], buf[BLOCK];
    CHECK(mount_loop0() == 0);
    long proc = mount("proc", "/proc", "proc");
    CHECK(proc == 0 || proc == -16);
    fill(text, 5, sizeof text);
    CHECK(write_file("/mnt/source", text, sizeof text) == 0);
    int src = open("/mnt/source", O_RDONLY);
    CHECK(src >= 0 && sys(NR_FSYNC, src) == 0);

    auto* shared = (volatile int*)mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    CHECK(!mmap_failed((void*)shared));
    pid_t puncher = fork();
    if (puncher == 0) {
        unsigned long mask = 2;
        if (sys(NR_SCHED_SETAFFINITY, 0, sizeof mask, (long)&mask))
            exit_(250);
        for (int round = 1; round <= ROUNDS; round++) {
            while (shared[0] != round)
                ;
            int fd = open("/mnt/race", O_RDWR);
            if (fd < 0)
                exit_(251);
            shared[1] = round;
            while (shared[2] != round)
                if (sys(NR_FALLOCATE, fd, 3, 0, 0, 4096, 0) != 0)
                    exit_(252);
            close(fd);
            shared[3] = round;
        }
        exit_(0);
    }
    unsigned long mask = 1;
    CHECK(sys(NR_SCHED_SETAFFINITY, 0, sizeof mask, (long)&mask) == 0);
    int bad = 0;
    for (int round = 1; round <= ROUNDS && !bad; round++) {
        unlink("/mnt/race");
        int fd = open("/mnt/race", O_RDWR | O_CREAT, 0644);
        int drop = open("/proc/sys/vm/drop_caches", O_WRONLY);
        bad = fd < 0 || drop < 0 || write(drop, "1", 1) != 1;
        close(drop);
        auto* from = (char*)mmap(nullptr, 4096, PROT_READ, MAP_SHARED, src, 0);
        bad = bad || mmap_failed(from);
        shared[0] = round;
        while (shared[1] != round)
            ;
        bad = bad || write(fd, from, LEN) != LEN;
        shared[2] = round;
        while (shared[3] != round)
            ;
        close(fd);
        munmap(from, 4096);
        int n = slurp("/mnt/race", buf, sizeof buf);
        bool zeroes = n == LEN;
        for (int k = 0; k < n; k++)
            zeroes = zeroes && buf[k] == 0;
        if (!zeroes) {
            printf("    round %d: a punch reported success, the file reads %d bytes, not %d zeroes\n", round, n, LEN);
            bad = 1;
        }
    }
    if (bad)
        kill(puncher, SIGKILL);
    int status = -1;
    CHECK(waitpid(puncher, &status, 0) == puncher);
    CHECK(!bad && status == 0);
    close(src);
    CHECK(unlink("/mnt/race") == 0 && unlink("/mnt/source") == 0);
    CHECK(umount("/mnt") == 0);
    if (proc == 0)
        umount("/proc");  // the image's export mounts it again
    return 0;
}

// A new directory keeps its entries inline, grows into the attribute
// value, then becomes a one-block directory; every name stays findable
// and listed once.
int test_inline_directories()
{
    char path[48];
    long last_size = 0;
    bool grew = false;

    CHECK(mount_loop0() == 0);
    CHECK(mkdir("/mnt/d", 0755) == 0);
    CHECK(size_of("/mnt/d") == 60 && count_entries("/mnt/d") == 2);
    CHECK(rmdir("/mnt/d") == 0);

    CHECK(mkdir("/mnt/d", 0755) == 0);
    int n = 0;
    for (; n < 40 && size_of("/mnt/d") < BLOCK; n++) {
        snprintf(path, sizeof path, "/mnt/d/f%d", n);
        CHECK(write_file(path, path, strlen(path)) == 0);
        long size = size_of("/mnt/d");
        if (size > 60 && size < BLOCK)
            grew = true;
        CHECK(size >= last_size);
        last_size = size;
        CHECK(count_entries("/mnt/d") == n + 3);
        for (int k = 0; k <= n; k++) {
            snprintf(path, sizeof path, "/mnt/d/f%d", k);
            CHECK(file_is(path, path, strlen(path)));
        }
    }
    CHECK(grew && size_of("/mnt/d") == BLOCK);
    CHECK(rmdir("/mnt/d") == -ENOTEMPTY);
    CHECK(umount("/mnt") == 0);

    CHECK(mount_loop0() == 0);
    CHECK(count_entries("/mnt/d") == n + 2);
    for (int k = 0; k < n; k++) {
        snprintf(path, sizeof path, "/mnt/d/f%d", k);
        CHECK(unlink(path) == 0);
    }
    CHECK(rmdir("/mnt/d") == 0);

    // The directory mke2fs made inline takes, loses and is emptied.
    CHECK(write_file("/mnt/idir/c", "z", 1) == 0 && count_entries("/mnt/idir") == 5);
    CHECK(rmdir("/mnt/idir") == -ENOTEMPTY);
    CHECK(unlink("/mnt/idir/a") == 0 && unlink("/mnt/idir/b") == 0 && unlink("/mnt/idir/c") == 0);
    CHECK(count_entries("/mnt/idir") == 2 && rmdir("/mnt/idir") == 0);
    CHECK(umount("/mnt") == 0);
    return 0;
}

// A copy of the image on a loop device of its own: the cases that end
// with a volume marked with errors leave the image itself clean.
int attach_copy(int n, const char* copy)
{
    static char buf[4096];
    int in = open("/images/xattr.img", O_RDONLY), out = open(copy, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0)
        return -1;
    for (int got; (got = read(in, buf, sizeof buf)) > 0;)
        if (write(out, buf, got) != got)
            return -1;
    close(in);
    close(out);
    return attach(n, copy);
}

// A file whose fsync'd inline bytes outgrow the inode, and then an error
// that aborts the journal (errors=remount-ro) before the growth is
// committed: the growth is lost, so the fsync that follows must fail, and
// the write-out, eviction and unmount of the file's page 0 meet no
// trouble.  The next mount finds the inline bytes as they were.  Mounted
// nodelalloc, block 0 was allocated by the write itself (before, fsync
// returned 0 for the lost growth); with delayed allocation page 0 waits
// dirty, with the bytes still in the inode.
int test_inline_growth_then_abort()
{
    static char text[2040], buf[4096];
    static const char* const modes[] = {"errors=remount-ro,nodelalloc", "errors=remount-ro"};
    fill(text, 11, sizeof text);
    long made = mkdir("/sys", 0755), mounted = mount("sysfs", "/sys", "sysfs");
    CHECK((made == 0 || made == -EEXIST) && (mounted == 0 || mounted == -16));
    for (int m = 0; m < 2; m++) {
        char copy[32], dev[32], trigger[64];
        snprintf(copy, sizeof copy, "/images/abort%d.img", m);
        snprintf(dev, sizeof dev, "/dev/loop%d", 1 + m);
        snprintf(trigger, sizeof trigger, "/sys/fs/ext4/loop%d/trigger_fs_error", 1 + m);
        CHECK(attach_copy(1 + m, copy) == 0);
        CHECK(mount(dev, "/mnt", "ext4", 0, modes[m]) == 0);
        int fd = open("/mnt/grows", O_RDWR | O_CREAT | O_TRUNC, 0644);
        CHECK(fd >= 0 && write(fd, text, 40) == 40 && sys(NR_FSYNC, fd) == 0 && blocks_of("/mnt/grows") == 0);
        CHECK(write(fd, text + 40, 2000) == 2000);
        int tf = open(trigger, O_WRONLY);
        CHECK(tf >= 0 && write(tf, "abort", 5) == 5);
        close(tf);
        long synced = sys(NR_FSYNC, fd);
        if (synced != -EROFS) {
            printf("    %s: fsync after the abort returned %ld, not %d\n", modes[m], synced, -EROFS);
            return 1;
        }
        close(fd);
        sys(NR_SYNC);
        CHECK(umount("/mnt") == 0);
        CHECK(mount(dev, "/mnt", "ext4") == 0);
        CHECK(slurp("/mnt/grows", buf, sizeof buf) == 40 && memcmp(buf, text, 40) == 0);
        CHECK(umount("/mnt") == 0);
    }
    return 0;
}

// A listing taken in two calls, with the entry that would come next
// removed in between (its space joins the entry before it), goes on
// after the removed one: nothing already listed comes again.
int test_inline_listing_resumes()
{
    CHECK(mount_loop0() == 0);
    CHECK(mkdir("/mnt/r", 0755) == 0);
    static const char* const names[] = {"/mnt/r/a", "/mnt/r/b", "/mnt/r/c", "/mnt/r/d"};
    for (const char* name : names)
        CHECK(write_file(name, "1", 1) == 0);
    CHECK(size_of("/mnt/r") == 60);

    int fd = open("/mnt/r", O_RDONLY);
    CHECK(fd >= 0);
    static char buf[256];
    char seen[8][4] = {};
    int count = 0;
    // Room for ".", ".." and "a" (24 bytes each) and no more.
    for (int size = 72;; size = sizeof buf) {
        int n = sys(NR_GETDENTS64, fd, (long)buf, size);
        CHECK(n >= 0);
        if (n == 0)
            break;
        for (int off = 0; off < n; off += *(unsigned short*)(buf + off + 16)) {
            CHECK(count < 8);
            for (int k = 0; k < 3 && buf[off + 19 + k]; k++)
                seen[count][k] = buf[off + 19 + k];
            count++;
        }
        if (size == 72)
            CHECK(count == 3 && strcmp(seen[2], "a") == 0 && unlink("/mnt/r/b") == 0);
    }
    close(fd);
    CHECK(count == 5 && strcmp(seen[3], "c") == 0 && strcmp(seen[4], "d") == 0);

    for (const char* name : names)
        CHECK(name == names[1] || unlink(name) == 0);
    CHECK(rmdir("/mnt/r") == 0);
    CHECK(umount("/mnt") == 0);
    return 0;
}

// Without user_xattr the user name space is closed; trusted names are
// listed to administrators only.
int test_name_spaces()
{
    static const char* const trusted_only[] = {"trusted.t"};
    static const char* const user_only[] = {"user.small", "user.big"};
    char buf[64];

    CHECK(mount_loop0(1, "nouser_xattr") == 0);
    CHECK(getxattr("/mnt/attrs.txt", "user.small", buf, sizeof buf) == -EOPNOTSUPP);
    CHECK(getxattr("/mnt/attrs.txt", "trusted.t", buf, sizeof buf) == 6);
    CHECK(list_is("/mnt/attrs.txt", trusted_only, 1));
    CHECK(umount("/mnt") == 0);

    CHECK(mount_loop0() == 0);
    CHECK(setxattr("/mnt/attrs.txt", "user.small", "x", 1, 0) == 0);
    // A sticky directory takes "user." names from its owner only.
    CHECK(mkdir("/mnt/sticky", 0777) == 0 && sys(NR_CHMOD, (long)"/mnt/sticky", 01777) == 0);
    int pid = fork();
    if (pid == 0) {
        if (sys(NR_SETUID, 1000) != 0)
            exit_(1);
        if (!list_is("/mnt/attrs.txt", user_only, 2))
            exit_(2);
        if (getxattr("/mnt/attrs.txt", "trusted.t", buf, sizeof buf) != -ENODATA)
            exit_(3);
        if (setxattr("/mnt/attrs.txt", "trusted.u", "1", 1) != -EPERM)
            exit_(4);
        if (setxattr("/mnt/sticky", "user.s", "1", 1) != -EPERM)
            exit_(5);
        if (mkdir("/mnt/sticky/mine", 0755) != 0 || sys(NR_CHMOD, (long)"/mnt/sticky/mine", 01777) != 0 ||
            setxattr("/mnt/sticky/mine", "user.s", "1", 1) != 0)
            exit_(6);
        exit_(0);
    }
    int status = 0;
    CHECK(waitpid(pid, &status, 0) == pid && wifexited(status) && wexitstatus(status) == 0);
    CHECK(umount("/mnt") == 0);
    return 0;
}

// A direct write gives a new file its first blocks, far past the inline
// room; a small write at the start that follows goes to a block too.  Put
// inline, its bytes would take the place of the file's block map: the
// direct write's blocks would read as zeroes and stay taken for nothing.
int test_inline_after_direct_write()
{
    constexpr int O_DIRECT = 0x8000;
    constexpr long at = 42 * BLOCK, len = 3 * BLOCK, head_len = 100;
    static char direct[len] __attribute__((aligned(4096)));
    static char head[head_len], buf[len];
    CHECK(mount_loop0() == 0);
    long before = free_blocks();
    fill(direct, 7, len);
    fill(head, 8, head_len);
    int fd = open("/mnt/dio", O_RDWR | O_CREAT | O_TRUNC | O_DIRECT, 0644);
    CHECK(fd >= 0 && sys(NR_LSEEK, fd, at, 0) == at && write(fd, direct, len) == len && close(fd) == 0);
    fd = open("/mnt/dio", O_RDWR);
    CHECK(fd >= 0 && write(fd, head, head_len) == head_len && sys(NR_FSYNC, fd) == 0 && close(fd) == 0);
    // In the cache, then as the next mount reads it.
    for (int pass = 0; pass < 2; pass++) {
        CHECK(size_of("/mnt/dio") == at + len);
        fd = open("/mnt/dio", O_RDONLY);
        CHECK(fd >= 0 && read(fd, buf, head_len) == head_len && memcmp(buf, head, head_len) == 0);
        CHECK(sys(NR_LSEEK, fd, at, 0) == at && read(fd, buf, len) == len && memcmp(buf, direct, len) == 0);
        CHECK(close(fd) == 0 && mount_loop0() == 0);
    }
    CHECK(unlink("/mnt/dio") == 0 && mount_loop0() == 0);
    CHECK(free_blocks() == before);
    CHECK(umount("/mnt") == 0);
    return 0;
}

const test_case cases[] = {
    {"host_attributes", test_host_attributes},
    {"set_rules", test_set_rules},
    {"edit_sequence", test_edit_sequence},
    {"shared_blocks", test_shared_blocks},
    {"inline_files", test_inline_files},
    {"inline_directories", test_inline_directories},
    {"inline_listing_resumes", test_inline_listing_resumes},
    {"inline_punch", test_inline_punch},
    {"inline_punch_race", test_inline_punch_race},
    {"inline_growth_then_abort", test_inline_growth_then_abort},
    {"inline_after_direct_write", test_inline_after_direct_write},
    {"name_spaces", test_name_spaces},
};

// Leaves the image for the host's checkers in the NOR bank behind the
// board's "physmap-flash.0" (an image file on the emulator's command
// line): a magic word, then each block that is not all zeros as its
// number and its bytes, then the number 0xffffffff.
int export_image(const char* image)
{
    static char buf[1024];
    char dev[32];
    if (mount("proc", "/proc", "proc") || slurp("/proc/mtd", buf, sizeof buf) <= 0)
        return -1;
    const char* want = "\"physmap-flash.0\"";
    char* line = buf;
    while (*line && memcmp(line, want, strlen(want)))
        line++;
    if (!*line)
        return -1;
    while (line > buf && line[-1] != '\n')
        line--;
    int n = 0;
    for (char* p = line + 3; *p >= '0' && *p <= '9'; p++)
        n = n * 10 + (*p - '0');
    snprintf(dev, sizeof dev, "/dev/mtd%d", n);
    int in = open(image, O_RDONLY), out = open(dev, O_WRONLY);
    if (in < 0 || out < 0)
        return -1;
    u32 word = 0x34747865;  // "ext4"
    if (write(out, &word, 4) != 4)
        return -1;
    for (u32 block = 0;; block++) {
        int got = read(in, buf, BLOCK);
        if (got == 0)
            break;
        if (got != BLOCK)
            return -1;
        bool zero = true;
        for (int k = 0; k < BLOCK && zero; k++)
            zero = buf[k] == 0;
        if (zero)
            continue;
        if (write(out, &block, 4) != 4 || write(out, buf, BLOCK) != BLOCK)
            return -1;
    }
    word = 0xffffffff;
    write(out, &word, 4);
    close(in);
    close(out);
    return 0;
}

}  // namespace

int main(int, char**, char**)
{
    if (mount("devtmpfs", "/dev", "devtmpfs") || mkdir("/mnt", 0755) || attach(0, "/images/xattr.img")) {
        printf("ext4 xattr tests: set-up failed\n");
        return 100;
    }
    int failed = run_cases("ext4 xattr", cases);
    if (export_image("/images/xattr.img"))
        printf("ext4 xattr tests: the image could not be exported\n");
    return failed;
}
