// Online administration of ext4 on two SATA disks made by mke2fs -O mmp
// (onlinecheck.py): sda with metadata checksums, clean; sdb without, its
// protection block marked busy by a checker.  Multiple-mount protection,
// with the program playing the other node by writing the block through
// the raw device, and the inode-flag, generation and trim requests that
// chattr, lsattr and fstrim make.  The host reads the protection blocks
// and the inodes and runs e2fsck afterwards.
#include "../rt/utest.h"

namespace {

using namespace utest;

constexpr long NR_UMOUNT2 = 4052, NR_MKDIR = 4039, NR_PREAD64 = 4200, NR_PWRITE64 = 4201, NR_FSYNC = 4118,
               NR_IOCTL = 4054, NR_SETUID = 4023, NR_FCHOWN = 4095,
               NR_FTRUNCATE = 4093;
constexpr unsigned GETFLAGS = 0x40046601, SETFLAGS = 0x80046602, GETVERSION = 0x40046603,
                   SETVERSION = 0x80046604, GETVERSION_OLD = 0x40047601, SETVERSION_OLD = 0x80047602,
                   MIGRATE = 0x20006609, ALLOC_DA_BLKS = 0x2000660C, FITRIM = 0xC0185879;
constexpr u32 FL_IMMUTABLE = 0x10, FL_APPEND = 0x20, FL_NODUMP = 0x40, FL_NOATIME = 0x80, FL_JOURNAL_DATA = 0x4000, FL_DIRSYNC = 0x10000,
              FL_TOPDIR = 0x20000, FL_EXTENTS = 0x80000, FL_EOFBLOCKS = 0x400000;
constexpr int EPERM = 1, EACCES = 13, EINVAL = 22, EFAULT = 14, ENOTTY = 25, EOPNOTSUPP = 122;
constexpr long MS_RDONLY = 1, MS_REMOUNT = 32;
constexpr u32 SEQ_CLEAN = 0xFF4D4D50, SEQ_FSCK = 0xE24D4D50, MMP_MAGIC = 0x004D4D50;
constexpr int BS = 1024;

int mount(const char* src, const char* dir, const char* type, long flags = 0, const char* data = nullptr)
{
    return sys(nr::mount, (long)src, (long)dir, (long)type, flags, (long)data);
}
int umount(const char* dir) { return sys(NR_UMOUNT2, (long)dir, 0); }
int mkdir(const char* path) { return sys(NR_MKDIR, (long)path, 0755); }

void nap(long ms)
{
    const long ts[2] = {ms / 1000, (ms % 1000) * 1000000};
    sys(nr::nanosleep, (long)ts, 0);
}

bool raw_io(const char* dev, long nr, void* buf, int len, u32 off)
{
    int fd = open(dev, O_RDWR);
    if (fd < 0)
        return false;
    bool ok = sys(nr, fd, (long)buf, len, 0, off, 0) == len && (nr == NR_PREAD64 || sys(NR_FSYNC, fd) == 0);
    close(fd);
    return ok;
}

struct mmp_block {
    u32 magic, seq;
    u64 time;
    char nodename[64], bdevname[32];
    unsigned short check_interval;
};

u32 mmp_blocknr(const char* dev)
{
    u32 nr = 0;
    raw_io(dev, NR_PREAD64, &nr, 4, 1024 + 0x168);
    return nr;
}

bool read_mmp(const char* dev, mmp_block* m)
{
    return raw_io(dev, NR_PREAD64, m, sizeof *m, mmp_blocknr(dev) * BS);
}

// Another node's write of the sequence (sdb carries no checksums).
bool write_seq(const char* dev, u32 seq)
{
    return raw_io(dev, NR_PWRITE64, &seq, 4, mmp_blocknr(dev) * BS + 4);
}

bool task_runs(const char* name)
{
    constexpr long NR_GETDENTS64 = 4219;
    int fd = open("/proc", O_RDONLY);
    if (fd < 0)
        return false;
    static char buf[2048], path[64], comm[32], want[32];
    snprintf(want, sizeof want, "%s\n", name);
    bool found = false;
    int n;
    while (!found && (n = sys(NR_GETDENTS64, fd, (long)buf, sizeof buf)) > 0) {
        for (int off = 0; off < n && !found; off += *(unsigned short*)(buf + off + 16)) {
            const char* d = buf + off + 19;
            if (*d < '1' || *d > '9')
                continue;
            snprintf(path, sizeof path, "/proc/%s/comm", d);
            found = slurp(path, comm, sizeof comm) > 0 && strcmp(comm, want) == 0;
        }
    }
    close(fd);
    return found;
}

bool creatable(const char* path)
{
    int fd = open(path, O_RDWR | O_CREAT, 0644);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// A clean block: no wait, the mount claims it and the updater keeps
// counting; unmounting leaves it clean again.
int test_clean_mount()
{
    CHECK(mount("/dev/sda", "/mnt", "ext4") == 0);
    CHECK(task_runs("kmmpd-sda"));
    CHECK(creatable("/mnt/claimed"));
    mmp_block m1, m2;
    CHECK(read_mmp("/dev/sda", &m1) && m1.magic == MMP_MAGIC);
    CHECK(m1.seq >= 1 && m1.seq < SEQ_FSCK && strcmp(m1.bdevname, "sda") == 0);
    CHECK(m1.check_interval >= 5 && m1.check_interval <= 300);
    nap(11000);
    CHECK(read_mmp("/dev/sda", &m2) && m2.seq != m1.seq && m2.seq >= 1 && m2.seq < SEQ_FSCK);
    CHECK(umount("/mnt") == 0);
    CHECK(!task_runs("kmmpd-sda"));
    CHECK(read_mmp("/dev/sda", &m1) && m1.seq == SEQ_CLEAN);
    return 0;
}

// Read-only: the updater ends by itself at its next round and leaves the
// block in use; read-write again starts a new one.
int test_remount_ro()
{
    CHECK(mount("/dev/sda", "/mnt", "ext4") == 0);
    CHECK(mount("/dev/sda", "/mnt", "ext4", MS_REMOUNT | MS_RDONLY) == 0);
    nap(6000);
    CHECK(!task_runs("kmmpd-sda"));
    mmp_block m;
    CHECK(read_mmp("/dev/sda", &m) && m.seq != SEQ_CLEAN);
    CHECK(mount("/dev/sda", "/mnt", "ext4", MS_REMOUNT) == 0);
    CHECK(task_runs("kmmpd-sda") && creatable("/mnt/rw-again"));
    // Read-only and straight back: the old updater is still asleep.
    CHECK(mount("/dev/sda", "/mnt", "ext4", MS_REMOUNT | MS_RDONLY) == 0);
    CHECK(mount("/dev/sda", "/mnt", "ext4", MS_REMOUNT) == 0);
    CHECK(task_runs("kmmpd-sda") && creatable("/mnt/rw-at-once"));
    CHECK(umount("/mnt") == 0);
    CHECK(read_mmp("/dev/sda", &m) && m.seq == SEQ_CLEAN);
    return 0;
}

// sdb: a checker holds the volume; only a read-only mount goes.
int test_fsck_running()
{
    mmp_block m;
    CHECK(read_mmp("/dev/sdb", &m) && m.seq == SEQ_FSCK);
    CHECK(mount("/dev/sdb", "/mnt", "ext4") < 0);
    CHECK(mount("/dev/sdb", "/mnt", "ext4", MS_RDONLY) == 0);
    CHECK(umount("/mnt") == 0);
    CHECK(read_mmp("/dev/sdb", &m) && m.seq == SEQ_FSCK);
    return 0;
}

// An in-use value that nobody updates (a node that died) lets the mount
// through after the watch; one that changes during it does not.
int test_stale_and_live_owner()
{
    CHECK(write_seq("/dev/sdb", 1234));
    CHECK(mount("/dev/sdb", "/mnt", "ext4") == 0);
    CHECK(creatable("/mnt/taken-over") && umount("/mnt") == 0);

    CHECK(write_seq("/dev/sdb", 1234));
    pid_t pid = fork();
    if (pid == 0) {
        nap(3000);
        exit_(write_seq("/dev/sdb", 4321) ? 0 : 1);
    }
    int status = -1;
    CHECK(mount("/dev/sdb", "/mnt", "ext4") < 0);
    CHECK(waitpid(pid, &status, 0) == pid && status == 0);
    mmp_block m;
    CHECK(read_mmp("/dev/sdb", &m) && m.seq == 4321);
    CHECK(write_seq("/dev/sdb", SEQ_CLEAN));
    return 0;
}

// A block number outside the volume refuses the mount.
int test_invalid_block()
{
    u32 nr = mmp_blocknr("/dev/sdb"), zero = 0;
    CHECK(nr != 0);
    CHECK(raw_io("/dev/sdb", NR_PWRITE64, &zero, 4, 1024 + 0x168));
    int err = mount("/dev/sdb", "/mnt", "ext4");
    CHECK(raw_io("/dev/sdb", NR_PWRITE64, &nr, 4, 1024 + 0x168));
    CHECK(err < 0);
    CHECK(mount("/dev/sdb", "/mnt", "ext4") == 0);
    CHECK(umount("/mnt") == 0);
    return 0;
}

int ioctl(int fd, unsigned cmd, void* arg) { return sys(NR_IOCTL, fd, cmd, (long)arg); }

u32 flags_of(int fd)
{
    u32 f = 0xdeadbeef;
    return ioctl(fd, GETFLAGS, &f) == 0 ? f : 0xdeadbeef;
}

// The flag requests of chattr and lsattr; the host reads /flags back.
int test_inode_flags()
{
    CHECK(mount("/dev/sdb", "/mnt", "ext4") == 0);
    int fd = open("/mnt/flags", O_RDWR | O_CREAT, 0644);
    CHECK(fd >= 0 && write(fd, "data", 4) == 4);
    CHECK(flags_of(fd) == FL_EXTENTS);

    // A regular file drops the directory-only bits without complaint.
    u32 f = FL_EXTENTS | FL_NODUMP | FL_NOATIME | FL_DIRSYNC | FL_TOPDIR;
    CHECK(ioctl(fd, SETFLAGS, &f) == 0 && flags_of(fd) == (FL_EXTENTS | FL_NODUMP | FL_NOATIME));
    // The extent map cannot be given up; nor can blocks past the end be
    // claimed by a flag.
    f = FL_NODUMP;
    CHECK(ioctl(fd, SETFLAGS, &f) == -EOPNOTSUPP);
    f = FL_EXTENTS | FL_EOFBLOCKS;
    CHECK(ioctl(fd, SETFLAGS, &f) == -EOPNOTSUPP);
    CHECK(flags_of(fd) == (FL_EXTENTS | FL_NODUMP | FL_NOATIME));

    // Immutable: no writer may open it, and the administrator lifts it.
    f = FL_EXTENTS | FL_IMMUTABLE;
    CHECK(ioctl(fd, SETFLAGS, &f) == 0);
    CHECK(open("/mnt/flags", O_WRONLY) == -EACCES);
    f = FL_EXTENTS | FL_NODUMP | FL_NOATIME;
    CHECK(ioctl(fd, SETFLAGS, &f) == 0);
    int wfd = open("/mnt/flags", O_WRONLY);
    CHECK(wfd >= 0 && close(wfd) == 0);

    // Data journalling switched on and off for one file.
    f = FL_EXTENTS | FL_JOURNAL_DATA;
    CHECK(ioctl(fd, SETFLAGS, &f) == 0 && flags_of(fd) == f);
    CHECK(write(fd, "journalled", 10) == 10 && sys(NR_FSYNC, fd) == 0);
    f = FL_EXTENTS | FL_NODUMP | FL_NOATIME;
    CHECK(ioctl(fd, SETFLAGS, &f) == 0 && flags_of(fd) == f);

    // Directories keep their own bits.
    CHECK(mkdir("/mnt/dir") == 0);
    int dfd = open("/mnt/dir", O_RDONLY);
    f = FL_EXTENTS | FL_DIRSYNC | FL_TOPDIR;
    CHECK(dfd >= 0 && ioctl(dfd, SETFLAGS, &f) == 0 && flags_of(dfd) == f);
    close(dfd);

    CHECK(ioctl(fd, GETFLAGS, (void*)16) == -EFAULT && ioctl(fd, SETFLAGS, (void*)16) == -EFAULT);
    CHECK(ioctl(fd, 0x40046699, &f) == -ENOTTY);
    close(fd);

    // An owner without privileges changes no-dump but neither immutable
    // nor append-only; somebody else's file is out of reach altogether.
    fd = open("/mnt/owned", O_RDWR | O_CREAT, 0644);
    int other = open("/mnt/flags", O_RDONLY);
    CHECK(fd >= 0 && other >= 0 && sys(NR_FCHOWN, fd, 1000, 1000) == 0);
    pid_t pid = fork();
    if (pid == 0) {
        u32 g = FL_EXTENTS | FL_NODUMP, h = FL_EXTENTS | FL_APPEND, k = FL_EXTENTS | FL_IMMUTABLE;
        bool ok = sys(NR_SETUID, 1000) == 0 && ioctl(fd, SETFLAGS, &g) == 0 && ioctl(fd, SETFLAGS, &h) == -EPERM &&
                  ioctl(fd, SETFLAGS, &k) == -EPERM && ioctl(other, SETFLAGS, &g) == -EACCES &&
                  ioctl(fd, ALLOC_DA_BLKS, nullptr) == 0 && ioctl(other, ALLOC_DA_BLKS, nullptr) == -EACCES;
        exit_(ok ? 0 : 1);
    }
    int status = -1;
    CHECK(waitpid(pid, &status, 0) == pid && status == 0);
    CHECK(flags_of(fd) == (FL_EXTENTS | FL_NODUMP));
    close(fd);
    close(other);
    CHECK(umount("/mnt") == 0);
    return 0;
}

// Generations can be set where no checksum covers them; sda's inodes
// carry checksums, so the request is refused there.
int test_generation()
{
    CHECK(mount("/dev/sdb", "/mnt", "ext4") == 0);
    int fd = open("/mnt/generation", O_RDWR | O_CREAT, 0644);
    u32 g = 0x1234567, back = 0;
    CHECK(fd >= 0 && ioctl(fd, SETVERSION, &g) == 0);
    CHECK(ioctl(fd, GETVERSION, &back) == 0 && back == 0x1234567);
    g = 0x89abcdef;
    CHECK(ioctl(fd, SETVERSION_OLD, &g) == 0);
    CHECK(ioctl(fd, GETVERSION_OLD, &back) == 0 && back == 0x89abcdef);
    CHECK(ioctl(fd, SETVERSION, (void*)16) == -EFAULT);
    close(fd);
    CHECK(umount("/mnt") == 0);

    CHECK(mount("/dev/sda", "/mnt", "ext4") == 0);
    fd = open("/mnt/generation", O_RDWR | O_CREAT, 0644);
    CHECK(fd >= 0 && ioctl(fd, GETVERSION, &back) == 0);
    CHECK(ioctl(fd, SETVERSION, &g) == -ENOTTY);
    close(fd);
    CHECK(umount("/mnt") == 0);
    return 0;
}

// Delayed blocks forced out; trimming needs the administrator and a disk
// that discards.
int test_alloc_and_trim()
{
    CHECK(mount("/dev/sda", "/mnt", "ext4") == 0);
    int fd = open("/mnt/delayed", O_RDWR | O_CREAT, 0644);
    static char buf[8192];
    memset(buf, 'd', sizeof buf);
    CHECK(fd >= 0 && write(fd, buf, sizeof buf) == (ssize_t)sizeof buf);
    CHECK(ioctl(fd, ALLOC_DA_BLKS, nullptr) == 0);
    u64 range[3] = {0, ~0ull, 0};
    int err = ioctl(fd, FITRIM, range);
    CHECK(err == 0 || err == -EOPNOTSUPP);
    if (err == 0)
        CHECK(range[2] > 0);
    pid_t pid = fork();
    if (pid == 0)
        exit_(sys(NR_SETUID, 1000) == 0 && ioctl(fd, FITRIM, range) == -EPERM ? 0 : 1);
    int status = -1;
    CHECK(waitpid(pid, &status, 0) == pid && status == 0);
    close(fd);
    CHECK(umount("/mnt") == 0);
    return 0;
}

// sdb's files were made with the indirect map: the extent flag and the
// migration request convert them in place, data and holes unchanged (the
// host compares them and runs e2fsck).
int test_migration()
{
    CHECK(mount("/dev/sdb", "/mnt", "ext4") == 0);
    int big = open("/mnt/big.bin", O_RDWR), sparse = open("/mnt/sparse.bin", O_RDWR);
    CHECK(big >= 0 && sparse >= 0);
    CHECK(flags_of(big) == 0 && flags_of(sparse) == 0);
    u32 f = FL_EXTENTS | FL_NODUMP;
    CHECK(ioctl(big, SETFLAGS, &f) == 0 && flags_of(big) == (FL_EXTENTS | FL_NODUMP));
    CHECK(ioctl(sparse, MIGRATE, nullptr) == 0 && flags_of(sparse) == FL_EXTENTS);
    CHECK(ioctl(sparse, MIGRATE, nullptr) == -EINVAL);

    static char buf[1024];
    for (int block = 0; block < 300; block++) {
        CHECK(read(big, buf, sizeof buf) == (ssize_t)sizeof buf);
        for (int k = 0; k < 1024; k++) {
            int at = block * 1024 + k;
            CHECK(buf[k] == (char)((at * 7 + at / 1024) & 255));
        }
    }
    // Appending goes on in the tree.
    memset(buf, 'A', sizeof buf);
    CHECK(write(big, buf, sizeof buf) == (ssize_t)sizeof buf && sys(NR_FSYNC, big) == 0);
    CHECK(sys(NR_FTRUNCATE, big, 300 * 1024) == 0);
    close(big);
    close(sparse);
    CHECK(umount("/mnt") == 0);
    return 0;
}

const test_case cases[] = {

    {"clean_mount", test_clean_mount},
    {"remount_ro", test_remount_ro},
    {"fsck_running", test_fsck_running},
    {"stale_and_live_owner", test_stale_and_live_owner},
    {"invalid_block", test_invalid_block},
    {"inode_flags", test_inode_flags},
    {"generation", test_generation},
    {"alloc_and_trim", test_alloc_and_trim},
    {"migration", test_migration},
};

}  // namespace

int main(int, char**, char**)
{
    if (mount("devtmpfs", "/dev", "devtmpfs") || mkdir("/mnt") || mkdir("/proc") || mount("proc", "/proc", "proc")) {
        printf("ext4-online tests: set-up failed\n");
        return 100;
    }
    return run_cases("ext4-online", cases);
}
