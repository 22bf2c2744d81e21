// System calls at their edges, seen from user space: path names at the
// length limit, writes through shared file mappings, signal records that
// look like a timer's, device nodes whose layers are absent, wait channels,
// unmounting the root, restarting a call made through syscall(), and
// programs or offsets that must be refused.  Each case runs in a child of
// its own; the exit status is 0 when every case passed, else the number of
// the first failed case.
#include "../rt/ulib.h"

namespace {

#define CHECK(cond)                                                           \
    do {                                                                      \
        if (!(cond)) {                                                        \
            printf("    check failed: %s (line %d)\n", #cond, __LINE__);      \
            return __LINE__ & 0xff ? __LINE__ & 0xff : 1;                     \
        }                                                                     \
    } while (0)

namespace enr {
constexpr long syscall = 4000, unlink = 4010, mknod = 4014, lseek = 4019, umount2 = 4052,
               mkdir = 4039, rmdir = 4040, llseek = 4140, rt_sigtimedwait = 4197, rt_sigqueueinfo = 4198,
               stat64 = 4213, statfs64 = 4255, waitid = 4278;
}

constexpr int ENOENT = 2, ENOEXEC = 8, EFAULT = 14, EINVAL = 22, ENXIO = 6, ENAMETOOLONG = 78;
constexpr int O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_NONBLOCK = 0x80, O_CREAT = 0x100, O_TRUNC = 0x200,
              O_PATH = 0x200000;
constexpr unsigned S_IFMT = 0170000, S_IFREG = 0100000, S_IFBLK = 0060000,
                   S_IFSOCK = 0140000, S_IFIFO = 0010000;
constexpr int SIGRTMIN = 34;
constexpr int PATH_MAX = 4096;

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
    u32 st_times[6];
    u32 st_blksize;
    u32 st_pad2;
    u64 st_blocks;
};
static_assert(sizeof(stat64) == 104);

struct siginfo {
    int si_signo;
    int si_code;
    int si_errno;
    int words[29];
};
static_assert(sizeof(siginfo) == 128);

struct timespec {
    long sec, nsec;
};

int open(const char* path, int flags, int mode = 0) { return sys(nr::open, (long)path, flags, mode); }
int close(int fd) { return sys(nr::close, fd); }
int stat(const char* path, stat64* st) { return sys(enr::stat64, (long)path, (long)st); }
int mkdir(const char* path, int mode) { return sys(enr::mkdir, (long)path, mode); }
int unlink(const char* path) { return sys(enr::unlink, (long)path); }
int mount(const char* src, const char* dir, const char* type, unsigned long flags, const void* data)
{
    return sys(nr::mount, (long)src, (long)dir, (long)type, flags, (long)data);
}
int mknod(const char* path, unsigned mode, unsigned dev) { return sys(enr::mknod, (long)path, mode, dev); }

bool contains(const char* hay, const char* needle)
{
    size_t n = strlen(needle);
    for (; *hay; hay++)
        if (memcmp(hay, needle, n) == 0)
            return true;
    return false;
}

// Reads a whole small file into buf (NUL-terminated); returns its length.
int slurp(const char* path, char* buf, int size)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    int len = 0, n;
    while (len < size - 1 && (n = read(fd, buf + len, size - 1 - len)) > 0)
        len += n;
    buf[len] = '\0';
    close(fd);
    return len;
}

// Waits until the task is asleep (state S in its stat file).
bool wait_sleeping(pid_t pid)
{
    char path[64], buf[512];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    for (int i = 0; i < 10000; i++) {
        if (slurp(path, buf, sizeof(buf)) <= 0)
            return false;
        const char* p = buf;
        while (*p && *p != ')')
            p++;
        if (p[0] == ')' && p[1] == ' ' && p[2] == 'S')
            return true;
        sched_yield();
    }
    return false;
}

template <typename Fn> int in_child(Fn fn)
{
    pid_t pid = fork();
    if (pid == 0)
        exit_(fn());
    int status = -1;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return status;
}

int queue_signal(int sig, int code, int value, int sys_private = 0)
{
    siginfo info;
    memset(&info, 0, sizeof(info));
    info.si_signo = sig;
    info.si_code = code;
    info.words[2] = value;        // the value of a queued or timer record
    info.words[3] = sys_private;  // a timer record's private word
    return sys(enr::rt_sigqueueinfo, getpid(), sig, (long)&info);
}

int take_signal(int sig, siginfo* info)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    timespec zero = {0, 0};
    return sys(enr::rt_sigtimedwait, (long)&set, (long)info, (long)&zero, sizeof(sigset_t));
}

void block(int sig)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

// ---------------------------------------------------------------------------

// Names of 4084 to 4095 bytes fill the room beside the kernel's name record
// and move to a buffer of their own; one without a terminator within 4096
// bytes is too long, one running into unmapped memory faults.  Thousands of
// them must leave the kernel's buffers intact, and the long names that
// exist must be found.
int test_long_names()
{
    static char name[PATH_MAX + 8];

    // A tree deep enough for paths of every length from 4084 to 4095.
    int len = 0;
    name[len++] = '/';
    name[len++] = 'L';
    CHECK(mkdir(name, 0755) == 0);
    while (len + 101 < 4084 - 1 - 16) {
        name[len++] = '/';
        memset(name + len, 'd', 100);
        len += 100;
        name[len] = '\0';
        CHECK(mkdir(name, 0755) == 0);
    }
    const int dir_len = len;
    for (int want = 4084; want < PATH_MAX; want++) {
        name[dir_len] = '/';
        memset(name + dir_len + 1, 'f', want - dir_len - 1);
        name[want] = '\0';
        int fd = open(name, O_WRONLY | O_CREAT, 0644);
        CHECK(fd >= 0);
        CHECK(write(fd, &want, sizeof(want)) == (int)sizeof(want));
        CHECK(close(fd) == 0);
    }

    for (int round = 0; round < 80; round++) {
        for (int want = 4084; want <= PATH_MAX; want++) {
            name[dir_len] = '/';
            memset(name + dir_len + 1, 'f', want - dir_len - 1);
            name[want] = '\0';
            stat64 st;
            if (want == PATH_MAX) {
                name[want] = 'f';
                CHECK(stat(name, &st) == -ENAMETOOLONG);
                continue;
            }
            CHECK(stat(name, &st) == 0);
            CHECK((st.st_mode & S_IFMT) == S_IFREG && st.st_size == 4);
            name[want - 1] = 'g';
            CHECK(stat(name, &st) == -ENOENT);
        }
    }

    // A name that runs into an unmapped page without its terminator.
    char* pages = (char*)mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK(!mmap_failed(pages));
    CHECK(munmap(pages + 4096, 4096) == 0);
    memset(pages, 'x', 4096);
    static const int backs[] = {1, 100, 4083, 4084, 4085, 4090, 4095};
    for (int back : backs) {
        stat64 st;
        CHECK(stat(pages + 4096 - back, &st) == -EFAULT);
    }
    CHECK(munmap(pages, 4096) == 0);

    // Each file still reads back what was written under its long name.
    for (int want = 4084; want < PATH_MAX; want++) {
        name[dir_len] = '/';
        memset(name + dir_len + 1, 'f', want - dir_len - 1);
        name[want] = '\0';
        int fd = open(name, O_RDONLY);
        CHECK(fd >= 0);
        int got = 0;
        CHECK(read(fd, &got, sizeof(got)) == (int)sizeof(got) && got == want);
        CHECK(close(fd) == 0 && unlink(name) == 0);
    }
    return 0;
}

// Writes through a shared writable mapping of a file reach the file, both
// into a page that was first only read (made writable on the write fault)
// and into one that was never touched; the pages stay in the file's cache
// over many rounds.
int test_shared_file_mapping()
{
    const int pages = 4;
    int fd = open("/shared", O_RDWR | O_CREAT | O_TRUNC, 0644);
    CHECK(fd >= 0);
    static char block[4096];
    for (int i = 0; i < pages; i++) {
        memset(block, 'a' + i, sizeof(block));
        CHECK(write(fd, block, sizeof(block)) == (int)sizeof(block));
    }

    for (int round = 0; round < 50; round++) {
        char* m = (char*)mmap(nullptr, pages * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        CHECK(!mmap_failed(m));
        for (int i = 0; i < pages; i++) {
            char* p = m + i * 4096;
            if (i & 1)
                CHECK(p[100] == (char)('a' + i) || p[100] == (char)round);
            p[100] = (char)(round + 1);
            p[4095] = (char)(round + 2);
        }
        CHECK(munmap(m, pages * 4096) == 0);

        for (int i = 0; i < pages; i++) {
            CHECK(sys(enr::lseek, fd, i * 4096, 0) == i * 4096);
            CHECK(read(fd, block, sizeof(block)) == (int)sizeof(block));
            CHECK(block[0] == (char)('a' + i));
            CHECK(block[100] == (char)(round + 1) && block[4095] == (char)(round + 2));
        }
    }
    CHECK(close(fd) == 0);

    // The file's pages survive the mapping and the descriptor.
    fd = open("/shared", O_RDONLY);
    CHECK(fd >= 0);
    CHECK(sys(enr::lseek, fd, 3 * 4096, 0) == 3 * 4096);
    CHECK(read(fd, block, sizeof(block)) == (int)sizeof(block));
    CHECK(block[0] == 'd' && block[100] == 50 && block[4095] == 51);
    CHECK(close(fd) == 0 && unlink("/shared") == 0);
    return 0;
}

// A queued record with code -3 is the caller's own, not a timer's: it
// survives exec.  A record of the timer class reads back with its code
// sign-extended from 16 bits, and one with a private word re-arms nothing
// and leaves no report in the log.
int test_signal_records()
{
    block(SIGRTMIN);
    block(SIGRTMIN + 1);
    CHECK(queue_signal(SIGRTMIN + 1, 0x1fffd, 5) == 0);
    siginfo info;
    CHECK(take_signal(SIGRTMIN + 1, &info) == SIGRTMIN + 1);
    CHECK(info.si_code == -3 && info.words[2] == 5);

    int kmsg = open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
    CHECK(kmsg >= 0);
    CHECK(sys(enr::lseek, kmsg, 0, 2) == 0);
    for (int i = 0; i < 3; i++) {
        CHECK(queue_signal(SIGRTMIN + 1, 0x10000, 6, 1234) == 0);
        CHECK(take_signal(SIGRTMIN + 1, &info) == SIGRTMIN + 1);
        CHECK(info.si_code == 0 && info.words[2] == 6);
    }
    static char rec[1024];
    int n;
    while ((n = read(kmsg, rec, sizeof(rec) - 1)) > 0) {
        rec[n] = '\0';
        if (contains(rec, "WARNING"))
            printf("    %s", rec);
        CHECK(!contains(rec, "WARNING"));
    }
    CHECK(close(kmsg) == 0);

    CHECK(queue_signal(SIGRTMIN, -3, 77) == 0);
    const char* argv[] = {"/init", "signal-after-exec", nullptr};
    const char* envp[] = {nullptr};
    sys(nr::execve, (long)"/init", (long)argv, (long)envp);
    return 99;
}

// The second half of test_signal_records, in the new program.
int signal_after_exec()
{
    sigset_t pending;
    CHECK(sigpending(&pending) == 0);
    CHECK(sigismember(&pending, SIGRTMIN));
    siginfo info;
    CHECK(take_signal(SIGRTMIN, &info) == SIGRTMIN);
    CHECK(info.si_code == -3 && info.words[2] == 77);
    return 0;
}

// The device directory is a tmpfs instance.
int test_devtmpfs_type()
{
    CHECK(mkdir("/devt", 0755) == 0);
    CHECK(mount("devtmpfs", "/devt", "devtmpfs", 0, nullptr) == 0);
    u32 fs[24];
    CHECK(sys(enr::statfs64, (long)"/devt", sizeof(fs), (long)fs) == 0);
    CHECK(fs[0] == 0x01021994u);
    stat64 st;
    CHECK(stat("/devt/console", &st) == 0);
    CHECK(sys(enr::umount2, (long)"/devt", 0) == 0);
    CHECK(sys(enr::rmdir, (long)"/devt") == 0);
    return 0;
}

// A node of a disk the machine lacks and a socket's node: each is made and
// described, but opening it is refused instead of giving a file that no
// call can use.
int test_special_nodes()
{
    static const struct {
        const char* name;
        unsigned type;
        unsigned dev;
    } nodes[] = {
        {"/blk", S_IFBLK, (8 << 8) | 1},
        {"/sock", S_IFSOCK, 0},
    };
    for (const auto& n : nodes) {
        CHECK(mknod(n.name, n.type | 0666, n.dev) == 0);
        stat64 st;
        CHECK(stat(n.name, &st) == 0 && (st.st_mode & S_IFMT) == n.type);
        CHECK(open(n.name, O_RDONLY | O_NONBLOCK) == -ENXIO);
        CHECK(open(n.name, O_WRONLY | O_NONBLOCK) == -ENXIO);
        int fd = open(n.name, O_PATH);
        CHECK(fd >= 0 && close(fd) == 0);
        CHECK(unlink(n.name) == 0);
    }

    // A FIFO's node opens as a pipe: a writer without a reader is refused,
    // bytes pass from writer to reader, and the reader sees the end once the
    // writer is gone.
    CHECK(mknod("/fifo", S_IFIFO | 0666, 0) == 0);
    CHECK(open("/fifo", O_WRONLY | O_NONBLOCK) == -ENXIO);
    int rd = open("/fifo", O_RDONLY | O_NONBLOCK);
    CHECK(rd >= 0);
    int wr = open("/fifo", O_WRONLY | O_NONBLOCK);
    CHECK(wr >= 0);
    CHECK(write(wr, "fifo", 4) == 4);
    char got[8] = {};
    CHECK(read(rd, got, sizeof(got)) == 4 && memcmp(got, "fifo", 4) == 0);
    CHECK(close(wr) == 0);
    CHECK(read(rd, got, sizeof(got)) == 0);
    CHECK(close(rd) == 0);
    CHECK(unlink("/fifo") == 0);
    return 0;
}

// A sleeping task's wait channel names the function that put it to sleep,
// both in the wchan file and (as an address) in field 35 of stat; a running
// one has none.
int test_wait_channel()
{
    pid_t child = fork();
    if (child == 0) {
        sys(nr::pause);
        exit_(0);
    }
    CHECK(child > 0);
    char path[64], buf[512];
    CHECK(wait_sleeping(child));
    snprintf(path, sizeof(path), "/proc/%d/wchan", child);
    CHECK(slurp(path, buf, sizeof(buf)) > 0);
    if (strcmp(buf, "sys_pause") != 0)
        printf("    wchan of a paused child: %s\n", buf);
    CHECK(strcmp(buf, "sys_pause") == 0);

    // Field 35 of stat is the same place as a number.
    snprintf(path, sizeof(path), "/proc/%d/stat", child);
    CHECK(slurp(path, buf, sizeof(buf)) > 0);
    const char* p = buf;
    while (*p && *p != ')')
        p++;
    int field = 2;
    unsigned long wchan = 0;
    for (; *p && field < 35; p++) {
        if (*p == ' ')
            field++;
    }
    while (*p >= '0' && *p <= '9')
        wchan = wchan * 10 + (*p++ - '0');
    CHECK(wchan >= 0x80000000ul);

    // The parent waiting for it.
    pid_t watcher = fork();
    if (watcher == 0) {
        char wpath[64], wbuf[64];
        snprintf(wpath, sizeof(wpath), "/proc/%d/wchan", getppid());
        wait_sleeping(getppid());
        int ok = slurp(wpath, wbuf, sizeof(wbuf)) > 0 && strcmp(wbuf, "do_wait") == 0;
        if (!ok)
            printf("    wchan of a waiting parent: %s\n", wbuf);
        exit_(ok ? 0 : 1);
    }
    int status = 0;
    CHECK(waitpid(watcher, &status, 0) == watcher);
    CHECK(wifexited(status) && wexitstatus(status) == 0);

    CHECK(slurp("/proc/self/wchan", buf, sizeof(buf)) > 0 && strcmp(buf, "0") == 0);
    CHECK(kill(child, SIGKILL) == 0);
    CHECK(waitpid(child, &status, 0) == child);
    return 0;
}

// The root of the namespace has nothing to be detached from.
int test_unmount_root()
{
    CHECK(sys(enr::umount2, (long)"/", 2 /* MNT_DETACH */) == -EINVAL);
    int fd = open("/after-umount", O_WRONLY | O_CREAT, 0644);
    CHECK(fd >= 0 && close(fd) == 0 && unlink("/after-umount") == 0);
    return 0;
}

volatile int handled;
void on_usr1(int) { handled = handled + 1; }

// A call made through syscall() and interrupted by a handler installed
// with SA_RESTART runs again with its own arguments, the stack arguments
// of a five-argument call included.
int test_indirect_restart()
{
    k_sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = (void*)on_usr1;
    sa.sa_flags = SA_RESTART;
    CHECK(sigaction(SIGUSR1, &sa, nullptr) == 0);

    for (int how = 0; how < 2; how++) {
        pid_t parent = getpid();
        pid_t child = fork();
        if (child == 0) {
            // Let the parent block in its call, interrupt it, then exit.
            wait_sleeping(parent);
            kill(parent, SIGUSR1);
            for (int i = 0; i < 20; i++)
                sched_yield();
            exit_(7);
        }
        CHECK(child > 0);
        handled = 0;
        if (how == 0) {
            int status = 0;
            long r = sys(enr::syscall, nr::wait4, child, (long)&status, 0, 0);
            CHECK(r == child);
            CHECK(wifexited(status) && wexitstatus(status) == 7);
        } else {
            siginfo info;
            memset(&info, 0, sizeof(info));
            long r = sys(enr::syscall, enr::waitid, 1 /* P_PID */, child, (long)&info, 4 /* WEXITED */, 0);
            CHECK(r == 0);
            CHECK(info.si_signo == SIGCHLD && info.words[0] == child && info.words[2] == 7);
        }
        CHECK(handled == 1);
    }
    return 0;
}

// Programs whose header says big-endian are not this machine's.
int test_big_endian_program()
{
    static char image[131072];
    int fd = open("/init", O_RDONLY);
    CHECK(fd >= 0);
    int len = 0, n;
    while ((n = read(fd, image + len, sizeof(image) - len)) > 0)
        len += n;
    CHECK(close(fd) == 0 && len > 52 && len < (int)sizeof(image));
    CHECK(image[5] == 1);
    image[5] = 2;
    fd = open("/be", O_WRONLY | O_CREAT | O_TRUNC, 0755);
    CHECK(fd >= 0 && write(fd, image, len) == len && close(fd) == 0);

    int status = in_child([] {
        const char* argv[] = {"/be", "big-endian-ran", nullptr};
        const char* envp[] = {nullptr};
        long r = sys(nr::execve, (long)"/be", (long)argv, (long)envp);
        return r == -ENOEXEC ? 0 : 1;
    });
    CHECK(wifexited(status) && wexitstatus(status) == 0);
    CHECK(unlink("/be") == 0);
    return 0;
}

// tmpfs files end at 2^43 - 1 bytes: seeks beyond are refused.
int test_tmpfs_seek_limit()
{
    CHECK(mkdir("/tmpfs", 0755) == 0);
    CHECK(mount("tmpfs", "/tmpfs", "tmpfs", 0, nullptr) == 0);
    int fd = open("/tmpfs/f", O_RDWR | O_CREAT, 0644);
    CHECK(fd >= 0);
    static const struct {
        long long offset;
        int whence;
        long long result;
    } seeks[] = {
        {(1LL << 43) - 1, 0, (1LL << 43) - 1},
        {1LL << 43, 0, -EINVAL},
        {0x7fffffffffffffffLL, 0, -EINVAL},
        {0, 1, (1LL << 43) - 1},
        {1, 1, -EINVAL},
        {(1LL << 43) - 1, 2, (1LL << 43) - 1},
        {1LL << 43, 2, -EINVAL},
    };
    for (const auto& s : seeks) {
        long long result = -1;
        long r = sys(enr::llseek, fd, (long)(s.offset >> 32), (long)(s.offset & 0xffffffff), (long)&result,
                     s.whence);
        if (s.result < 0) {
            CHECK(r == s.result);
        } else {
            CHECK(r == 0 && result == s.result);
        }
    }
    CHECK(close(fd) == 0);
    CHECK(sys(enr::umount2, (long)"/tmpfs", 0) == 0);
    CHECK(sys(enr::rmdir, (long)"/tmpfs") == 0);
    return 0;
}

struct test_case {
    const char* name;
    int (*fn)();
};

const test_case cases[] = {
    {"long path names", test_long_names},
    {"shared file mapping writes", test_shared_file_mapping},
    {"signal records", test_signal_records},
    {"devtmpfs type", test_devtmpfs_type},
    {"special nodes", test_special_nodes},
    {"wait channel", test_wait_channel},
    {"unmount root", test_unmount_root},
    {"indirect call restart", test_indirect_restart},
    {"big-endian program", test_big_endian_program},
    {"tmpfs seek limit", test_tmpfs_seek_limit},
};

}  // namespace

int main(int argc, char** argv, char**)
{
    if (argc > 1 && strcmp(argv[1], "signal-after-exec") == 0)
        return signal_after_exec();
    if (argc > 1 && strcmp(argv[1], "big-endian-ran") == 0)
        return 42;

    int failed = 0, first = 0, n = 0;
    printf("edge tests: start\n");
    if (mount("proc", "/proc", "proc", 0, nullptr) != 0)
        printf("edge: /proc not mounted\n");
    for (const test_case& c : cases) {
        n++;
        int status = in_child(c.fn);
        if (status == 0) {
            printf("edge: %s ok\n", c.name);
        } else {
            printf("edge: %s FAILED (status 0x%x)\n", c.name, status);
            if (!failed++)
                first = n;
        }
    }
    printf("edge tests: %d passed, %d failed\n", n - failed, failed);
    return first;
}
