// Administering ext4 volumes on SATA disks made by mke2fs on the host:
// the first mount replays a journal the host wrote (committed, revoked
// and uncommitted transactions), mount options are checked and shown in
// /proc, remount switches between read-only and read-write and changes the
// stripe while the other CPU allocates, the tunables
// of /sys/fs/ext4/<dev>/ take and refuse values, the inode tables left
// unzeroed by mke2fs are zeroed in the background, and errors follow the
// mount's errors= behaviour (on /dev/sdb, whose records the host reads).
// Run as /init; the last step panics the system through errors=panic.
#include "../rt/utest.h"

namespace {

using namespace utest;

constexpr long NR_UMOUNT2 = 4052, NR_MKDIR = 4039, NR_SETUID = 4023, NR_IOCTL = 4054, NR_PREAD64 = 4200,
               NR_FSYNC = 4118, NR_UNLINK = 4010, NR_SCHED_SETAFFINITY = 4239;
constexpr unsigned FIFREEZE = 0xc0045877, FITHAW = 0xc0045878;
constexpr int EPERM = 1, EINVAL = 22, EROFS = 30;
constexpr long MS_RDONLY = 1, MS_REMOUNT = 32;

int mount(const char* src, const char* dir, const char* type, long flags = 0, const char* data = nullptr)
{
    return sys(nr::mount, (long)src, (long)dir, (long)type, flags, (long)data);
}
int umount(const char* dir) { return sys(NR_UMOUNT2, (long)dir, 0); }
int mkdir(const char* path) { return sys(NR_MKDIR, (long)path, 0755); }
int remount(long flags, const char* data) { return mount("/dev/sda", "/mnt", "ext4", MS_REMOUNT | flags, data); }

void nap(long ms)
{
    const long ts[2] = {ms / 1000, (ms % 1000) * 1000000};
    sys(nr::nanosleep, (long)ts, 0);
}

// Writes text to a file that exists; the write's result.
long put(const char* path, const char* text)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return fd;
    long n = write(fd, text, strlen(text));
    close(fd);
    return n;
}

bool file_is(const char* path, const char* text)
{
    static char buf[1024];
    int n = slurp(path, buf, sizeof buf);
    if (n == (int)strlen(text) && strcmp(buf, text) == 0)
        return true;
    printf("    %s holds \"%s\"\n", path, n >= 0 ? buf : "(unreadable)");
    return false;
}

bool contains(const char* hay, const char* needle)
{
    size_t n = strlen(needle);
    for (; *hay; hay++)
        if (memcmp(hay, needle, n) == 0)
            return true;
    return false;
}

// Whether a task of this name runs (a /proc/<pid>/comm reads name).
bool task_runs(const char* name)
{
    constexpr long NR_GETDENTS64 = 4219;
    int fd = open("/proc", O_RDONLY);
    if (fd < 0)
        return false;
    static char buf[2048], path[64], comm[32];
    bool found = false;
    int n;
    while (!found && (n = sys(NR_GETDENTS64, fd, (long)buf, sizeof buf)) > 0) {
        for (int off = 0; off < n && !found; off += *(unsigned short*)(buf + off + 16)) {
            const char* d = buf + off + 19;
            if (*d < '1' || *d > '9')
                continue;
            snprintf(path, sizeof path, "/proc/%s/comm", d);
            char want[32];
            snprintf(want, sizeof want, "%s\n", name);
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

// /victim was three blocks of 'v'; the host's journal holds A, B, C over
// them (committed), a revoke of the third (committed) and Z over the first
// (never committed).  Recovery may not be skipped on a read-write mount;
// a read-only mount replays.
int test_replay()
{
    CHECK(mount("/dev/sda", "/mnt", "ext4", 0, "noload") == -EINVAL);
    CHECK(mount("/dev/sda", "/mnt", "ext4", MS_RDONLY) == 0);
    static char buf[3072];
    int fd = open("/mnt/victim", O_RDONLY);
    CHECK(fd >= 0 && read(fd, buf, sizeof buf) == (ssize_t)sizeof buf);
    close(fd);
    for (int k = 0; k < 3072; k++)
        CHECK(buf[k] == "ABv"[k / 1024]);
    CHECK(open("/mnt/victim", O_RDWR) == -EROFS);
    CHECK(umount("/mnt") == 0);
    return 0;
}

int test_bad_options()
{
    static const char* const refused[] = {
        "inode_readahead_blks=3", "inode_readahead_blks=2147483648", "journal_ioprio=8", "resuid=-1",
        "usrjquota=aquota.user", "no_such_option", "commit", "dioread_nolock", "errors=sometimes",
        "data=journal,delalloc",
    };
    for (const char* opts : refused) {
        int err = mount("/dev/sda", "/mnt", "ext4", 0, opts);
        if (err != -EINVAL)
            printf("    \"%s\" gave %d\n", opts, err);
        CHECK(err == -EINVAL);
    }
    // Not supported or removed: said so, and the mount goes on.
    static const char* const accepted[] = {
        "acl", "nobh", "inode_readahead_blks=0", "inode_readahead_blks=1073741824", "sb=1", "noquota",
        "data=journal,nodelalloc",
    };
    for (const char* opts : accepted) {
        int err = mount("/dev/sda", "/mnt", "ext4", 0, opts);
        if (err)
            printf("    \"%s\" gave %d\n", opts, err);
        CHECK(err == 0 && umount("/mnt") == 0);
    }
    // The backup superblock of group 1; a bad number falls back to block 1.
    CHECK(mount("/dev/sda", "/mnt", "ext4", MS_RDONLY, "sb=8193") == 0);
    static char opts[512];
    CHECK(slurp("/proc/fs/ext4/sda/options", opts, sizeof opts) > 0 && contains(opts, "\nsb=8193\n"));
    CHECK(umount("/mnt") == 0);
    CHECK(mount("/dev/sda", "/mnt", "ext4", 0, "sb=12x") == 0);
    CHECK(creatable("/mnt/sb-fallback") && umount("/mnt") == 0);
    return 0;
}

int test_shown_options()
{
    // Everything in force, one per line, in the table's order.
    CHECK(mount("/dev/sda", "/mnt", "ext4") == 0);
    CHECK(file_is("/proc/fs/ext4/sda/options",
                  "rw\ndelalloc\nbarrier\nuser_xattr\nresuid=0\nresgid=0\nerrors=continue\ncommit=5\n"
                  "min_batch_time=0\nmax_batch_time=15000\nstripe=0\ndata=ordered\ninode_readahead_blks=32\n"
                  "init_itable=10\nmax_dir_size_kb=0\n"));
    CHECK(umount("/mnt") == 0);

    // The last error behaviour wins; value forms of the switches; zero
    // intervals take their defaults.
    CHECK(mount("/dev/sda", "/mnt", "ext4", 0,
                "errors=panic,errors=remount-ro,barrier=0,auto_da_alloc=0,commit=0,max_batch_time=0,"
                "min_batch_time=7,stripe=0x10,nodelalloc,init_itable=3,max_dir_size_kb=010") == 0);
    // With no defaults to compare against, a switch that is off is not shown.
    CHECK(file_is("/proc/fs/ext4/sda/options",
                  "rw\nnoauto_da_alloc\nuser_xattr\nresuid=0\nresgid=0\nerrors=remount-ro\ncommit=5\n"
                  "min_batch_time=7\nmax_batch_time=15000\nstripe=16\ndata=ordered\ninode_readahead_blks=32\n"
                  "init_itable=3\nmax_dir_size_kb=8\n"));
    // The mount table shows only what differs from the defaults (which
    // have no data mode: the journal chooses it after them).
    static char mounts[1024];
    CHECK(slurp("/proc/mounts", mounts, sizeof mounts) > 0);
    CHECK(contains(mounts, "/dev/sda /mnt ext4 rw,relatime,nodelalloc,nobarrier,noauto_da_alloc,errors=remount-ro,"
                           "min_batch_time=7,stripe=16,data=ordered,init_itable=3,max_dir_size_kb=8 0 0\n"));
    CHECK(umount("/mnt") == 0);
    return 0;
}

int test_remount()
{
    CHECK(mount("/dev/sda", "/mnt", "ext4", 0, "commit=9") == 0);
    // The data mode cannot change, nor the journal device; a failed
    // remount keeps every option as it was.
    CHECK(remount(0, "data=journal,commit=20") == -EINVAL);
    CHECK(remount(0, "journal_dev=8") == -EINVAL);
    static char opts[512];
    CHECK(slurp("/proc/fs/ext4/sda/options", opts, sizeof opts) > 0);
    CHECK(contains(opts, "\ncommit=9\n") && contains(opts, "\ndata=ordered\n"));
    CHECK(remount(0, "data=ordered,commit=20") == 0);
    CHECK(slurp("/proc/fs/ext4/sda/options", opts, sizeof opts) > 0 && contains(opts, "\ncommit=20\n"));

    CHECK(creatable("/mnt/before-ro"));
    CHECK(remount(MS_RDONLY, nullptr) == 0);
    CHECK(open("/mnt/while-ro", O_RDWR | O_CREAT, 0644) == -EROFS);
    CHECK(slurp("/proc/fs/ext4/sda/options", opts, sizeof opts) > 0 && opts[0] == 'r' && opts[1] == 'o');
    CHECK(remount(0, nullptr) == 0);
    CHECK(creatable("/mnt/after-ro"));
    CHECK(umount("/mnt") == 0);
    return 0;
}

// A remount's "stripe=" follows the mount's rule (a stripe above the blocks
// per group is not taken), "stripe=0" switches striping off also where the
// superblock has a stripe width (/dev/sdb: 16), and a refused remount keeps
// the old stripe.
int test_stripe_remount()
{
    static char want[512], opts[512];
    CHECK(mount("/dev/sda", "/mnt", "ext4", 0, "stripe=100000") == 0);
    CHECK(slurp("/proc/fs/ext4/sda/options", want, sizeof want) > 0 && !contains(want, "\nstripe=100000\n"));
    CHECK(umount("/mnt") == 0);

    CHECK(mount("/dev/sda", "/mnt", "ext4", 0, "stripe=4") == 0);
    CHECK(remount(0, "stripe=100000") == 0);
    CHECK(file_is("/proc/fs/ext4/sda/options", want));
    CHECK(remount(0, "stripe=4") == 0);
    CHECK(remount(0, "stripe=8,journal_dev=8") == -EINVAL);
    CHECK(slurp("/proc/fs/ext4/sda/options", opts, sizeof opts) > 0 && contains(opts, "\nstripe=4\n"));
    static char mounts[1024];
    CHECK(slurp("/proc/mounts", mounts, sizeof mounts) > 0 && contains(mounts, ",stripe=4,"));
    CHECK(umount("/mnt") == 0);

    struct {
        const char* option;
        const char* shown;
    } const on_sdb[] = {
        {nullptr, "\nstripe=16\n"},
        {"stripe=0", "\nstripe=0\n"},
        {"stripe=8", "\nstripe=8\n"},
        {"stripe=100000", "\nstripe=16\n"},
        {"stripe=1", "\nstripe=0\n"},
    };
    CHECK(mount("/dev/sdb", "/mnt", "ext4") == 0);
    for (const auto& step : on_sdb) {
        if (step.option)
            CHECK(mount("/dev/sdb", "/mnt", "ext4", MS_REMOUNT, step.option) == 0);
        CHECK(slurp("/proc/fs/ext4/sdb/options", opts, sizeof opts) > 0 && contains(opts, step.shown));
    }
    CHECK(umount("/mnt") == 0);
    return 0;
}

bool pin_to_cpu(unsigned cpu)
{
    unsigned long mask = 1UL << cpu;
    return sys(NR_SCHED_SETAFFINITY, 0, sizeof mask, (long)&mask) == 0;
}

// Files of 48 KiB, each written in one call, until /mnt/race-stop exists;
// one in eight is synced, read back and removed: 0, or the step that failed.
int write_until_stopped()
{
    constexpr int SIZE = 48 * 1024;
    static char data[SIZE], back[SIZE + 1];
    utest::stat64 st;
    for (unsigned n = 0; stat("/mnt/race-stop", &st) != 0; n++) {
        char path[32];
        snprintf(path, sizeof path, "/mnt/race%u", n % 8);
        int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
        if (fd < 0)
            return 1;
        for (int i = 0; i < SIZE; i++)
            data[i] = (char)('a' + (n + i / 4096) % 26);
        if (write(fd, data, SIZE) != SIZE)
            return 2;
        close(fd);
        if (n % 8 != 7)
            continue;
        fd = open(path, O_RDONLY);
        if (fd < 0 || sys(NR_FSYNC, fd) || close(fd))
            return 3;
        if (slurp(path, back, sizeof back) != SIZE || memcmp(back, data, SIZE) != 0)
            return 4;
        if (sys(NR_UNLINK, (long)path))
            return 5;
    }
    return 0;
}

// Remounts switching the stripe on and off on one CPU while the other
// allocates at each page written (nodelalloc): with group preallocations
// of 12 blocks every third page scans stripe-aligned positions while the
// stripe is set. "stripe_remounts=N" on the command line sets the remounts.
int test_stripe_race()
{
    static char cmdline[512];
    int remounts = 1000;
    if (slurp("/proc/cmdline", cmdline, sizeof cmdline) > 0)
        if (const char* p = strstr(cmdline, "stripe_remounts="))
            for (p += strlen("stripe_remounts="), remounts = 0; *p >= '0' && *p <= '9'; p++)
                remounts = remounts * 10 + (*p - '0');

    CHECK(mount("/dev/sda", "/mnt", "ext4", 0, "stripe=4,nodelalloc") == 0);
    CHECK(put("/sys/fs/ext4/sda/mb_group_prealloc", "12") == 2);
    pid_t writer = fork();
    if (writer == 0)
        exit_(pin_to_cpu(1) ? write_until_stopped() : 6);
    CHECK(writer > 0 && pin_to_cpu(0));
    for (int k = 0; k < remounts; k++)
        CHECK(remount(0, k % 2 ? "stripe=4" : "stripe=0") == 0);
    CHECK(creatable("/mnt/race-stop"));
    int status = -1;
    CHECK(waitpid(writer, &status, 0) == writer);
    if (status)
        printf("    writer ended with 0x%x\n", status);
    CHECK(status == 0);
    CHECK(umount("/mnt") == 0);
    return 0;
}

int test_sysfs()
{
    CHECK(mount("/dev/sda", "/mnt", "ext4") == 0);
    struct store {
        const char* file;
        const char* text;
        long result;      // of the write
        const char* now;  // what the file reads afterwards
    };
    static const store table[] = {
        {"inode_readahead_blks", "64\n", 3, "64\n"},
        {"inode_readahead_blks", "48", -EINVAL, "64\n"},
        {"inode_readahead_blks", "2147483648", -EINVAL, "64\n"},
        {"inode_readahead_blks", "0x20", 4, "32\n"},
        {"mb_stats", "12abc", -EINVAL, "0\n"},
        {"mb_stats", " 1 \n", 4, "1\n"},
        {"mb_max_to_scan", " \n", -EINVAL, "200\n"},
        {"mb_min_to_scan", "010", 3, "8\n"},
        {"mb_order2_req", "3", 1, "3\n"},
        {"mb_stream_req", "16", 2, "16\n"},
        {"inode_goal", "12", 2, "12\n"},
        {"max_writeback_mb_bump", "64", 2, "64\n"},
        {"extent_max_zeroout_kb", "0", 1, "0\n"},
        {"mb_group_prealloc", "512", 3, "512\n"},
        {"trigger_fs_error", "\n", 1, nullptr},
    };
    char path[96];
    for (const store& s : table) {
        snprintf(path, sizeof path, "/sys/fs/ext4/sda/%s", s.file);
        long got = put(path, s.text);
        if (got != s.result)
            printf("    %s <- \"%s\": %ld\n", s.file, s.text, got);
        CHECK(got == s.result);
        if (s.now)
            CHECK(file_is(path, s.now));
    }
    // A group preallocation size no group can hold: a small file written
    // out while open still gets its blocks.
    CHECK(put("/sys/fs/ext4/sda/mb_group_prealloc", "2147483648") == 10);
    {
        static char data[3000];
        memset(data, 's', sizeof data);
        int fd = open("/mnt/small", O_RDWR | O_CREAT, 0644);
        CHECK(fd >= 0);
        CHECK(write(fd, data, sizeof data) == (ssize_t)sizeof data);
        CHECK(sys(NR_FSYNC, fd) == 0);
        close(fd);
    }
    CHECK(put("/sys/fs/ext4/sda/mb_group_prealloc", "512") == 3);
    // Read-only counters.
    CHECK(file_is("/sys/fs/ext4/sda/delayed_allocation_blocks", "0\n"));
    static char buf[64];
    CHECK(slurp("/sys/fs/ext4/sda/session_write_kbytes", buf, sizeof buf) > 1);
    CHECK(slurp("/sys/fs/ext4/sda/lifetime_write_kbytes", buf, sizeof buf) > 1);
    CHECK(put("/sys/fs/ext4/sda/session_write_kbytes", "5") < 0);
    // The features are advertised by empty files.
    static const char* const features[] = {"lazy_itable_init", "batched_discard", "meta_bg_resize"};
    for (const char* f : features) {
        snprintf(path, sizeof path, "/sys/fs/ext4/features/%s", f);
        CHECK(file_is(path, ""));
    }
    // A lone newline raised no error; an unprivileged writer may raise none.
    CHECK(file_is("/sys/fs/ext4/sda/mb_stats", "1\n"));
    // (The file is the administrator's alone: the writer opened it before
    // giving up its privileges.)
    int efd = open("/sys/fs/ext4/sda/trigger_fs_error", O_WRONLY);
    CHECK(efd >= 0);
    pid_t pid = fork();
    if (pid == 0) {
        sys(NR_SETUID, 1000);
        exit_(write(efd, "x", 1) == -EPERM ? 0 : 1);
    }
    close(efd);
    int status = -1;
    CHECK(waitpid(pid, &status, 0) == pid && status == 0);
    CHECK(creatable("/mnt/still-rw"));
    CHECK(umount("/mnt") == 0);
    // The directory goes with the mount.
    stat64 st;
    CHECK(stat("/sys/fs/ext4/sda", &st) < 0);
    return 0;
}

int test_journal_info()
{
    CHECK(mount("/dev/sda", "/mnt", "ext4") == 0);
    CHECK(creatable("/mnt/for-the-journal"));
    CHECK(task_runs("jbd2/sda-8"));
    sys(4036);  // sync: at least one commit
    static char info[1024];
    CHECK(slurp("/proc/fs/jbd2/sda-8/info", info, sizeof info) > 0);
    CHECK(memcmp(info, "1 transaction", 13) == 0 || contains(info, " transactions ("));
    CHECK(contains(info, "blocks per transaction"));
    CHECK(umount("/mnt") == 0);
    stat64 st;
    CHECK(stat("/proc/fs/jbd2/sda-8", &st) < 0);
    CHECK(!task_runs("jbd2/sda-8"));
    return 0;
}

// The superblock's incompatible features as the kernel holds them (the
// device's cache is the superblock's buffer).
unsigned incompat()
{
    unsigned v = 0;
    int fd = open("/dev/sda", O_RDONLY);
    // pread64 of o32: the 64-bit offset in an aligned register pair.
    if (sys(NR_PREAD64, fd, (long)&v, 4, 0, 1024 + 0x60, 0) != 4)
        v = ~0u;
    close(fd);
    return v;
}

// A frozen journalled volume needs no recovery on disk; thawing it marks
// it again. Freezing a read-only volume does nothing.
int test_freeze()
{
    constexpr unsigned RECOVER = 0x4;
    CHECK(mount("/dev/sda", "/mnt", "ext4") == 0);
    int fd = open("/mnt", O_RDONLY);
    CHECK(fd >= 0);
    CHECK(incompat() & RECOVER);
    CHECK(sys(NR_IOCTL, fd, FIFREEZE, 0) == 0);
    CHECK((incompat() & RECOVER) == 0);
    CHECK(sys(NR_IOCTL, fd, FITHAW, 0) == 0);
    CHECK(incompat() & RECOVER);
    CHECK(creatable("/mnt/after-thaw"));
    close(fd);
    CHECK(remount(MS_RDONLY, nullptr) == 0);
    fd = open("/mnt", O_RDONLY);
    CHECK(sys(NR_IOCTL, fd, FIFREEZE, 0) == 0 && sys(NR_IOCTL, fd, FITHAW, 0) == 0);
    close(fd);
    CHECK(umount("/mnt") == 0);
    return 0;
}

// mke2fs left every inode table unzeroed; with no pause between groups
// the thread zeroes them all (the host checks the flags afterwards).
int test_lazy_init()
{
    CHECK(mount("/dev/sda", "/mnt", "ext4", 0, "init_itable=0") == 0);
    CHECK(task_runs("ext4lazyinit"));
    CHECK(creatable("/mnt/while-zeroing"));
    // Done with every group, the thread ends.
    for (int k = 0; k < 30 && task_runs("ext4lazyinit"); k++)
        nap(1000);
    CHECK(!task_runs("ext4lazyinit"));
    CHECK(umount("/mnt") == 0);
    return 0;
}

// On /dev/sdb: errors=continue records and goes on; errors=remount-ro
// makes the volume read-only for good.
int test_error_behaviour()
{
    CHECK(mount("/dev/sdb", "/mnt", "ext4", 0, "errors=continue") == 0);
    CHECK(put("/sys/fs/ext4/sdb/trigger_fs_error", "first trouble\n") == 14);
    CHECK(creatable("/mnt/after-continue"));
    CHECK(mount("/dev/sdb", "/mnt", "ext4", MS_REMOUNT, "errors=remount-ro") == 0);
    CHECK(put("/sys/fs/ext4/sdb/trigger_fs_error", "second trouble") == 14);
    CHECK(open("/mnt/after-remount-ro", O_RDWR | O_CREAT, 0644) == -EROFS);
    CHECK(mount("/dev/sdb", "/mnt", "ext4", MS_REMOUNT, nullptr) == -EROFS);
    CHECK(umount("/mnt") == 0);
    return 0;
}

const test_case cases[] = {
    {"replay", test_replay},
    {"bad_options", test_bad_options},
    {"shown_options", test_shown_options},
    {"remount", test_remount},
    {"sysfs", test_sysfs},
    {"journal_info", test_journal_info},
    {"freeze", test_freeze},
    {"lazy_init", test_lazy_init},
    {"stripe_remount", test_stripe_remount},
    {"stripe_race", test_stripe_race},
    {"error_behaviour", test_error_behaviour},
};

}  // namespace

int main(int, char**, char**)
{
    if (mount("devtmpfs", "/dev", "devtmpfs") || mkdir("/mnt") || mkdir("/proc") || mkdir("/sys") ||
        mount("proc", "/proc", "proc") || mount("sysfs", "/sys", "sysfs")) {
        printf("ext4-admin tests: set-up failed\n");
        return 100;
    }
    int first = run_cases("ext4-admin", cases);
    if (first)
        return first;
    // The last error of this run: errors=panic stops the system.
    if (mount("/dev/sdb", "/mnt", "ext4", 0, "errors=panic") == 0)
        put("/sys/fs/ext4/sdb/trigger_fs_error", "last trouble");
    printf("ext4-admin: errors=panic did not panic\n");
    return 0;
}
