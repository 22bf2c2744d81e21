// Descriptor control where the other suites stop: mandatory locking on a
// filesystem mounted for it (reads, writes, truncation and shared mappings
// against another owner's lock), the waiting request as /proc/locks shows
// it, the commands a path-only descriptor or a directory refuses, and the
// plain SIGIO that stands in when the owner's own signal cannot be queued.
// Run as /init; each case runs in a child, and the exit status is the
// number of the first failed case (0: all passed).
#include "../rt/utest.h"

namespace {

using namespace utest;

constexpr long NR_LSEEK = 4019, NR_MKDIR = 4039, NR_IOCTL = 4054, NR_FCNTL = 4055, NR_SETRLIMIT = 4075,
               NR_GETRLIMIT = 4076, NR_GETTIMEOFDAY = 4078, NR_TRUNCATE = 4092, NR_FTRUNCATE = 4093,
               NR_FCHMOD = 4094, NR_FCNTL64 = 4220, NR_PIPE2 = 4328;
constexpr int EBADF = 9, EAGAIN = 11, ENOTTY = 25, EOPNOTSUPP = 122;
constexpr int O_NONBLOCK = 0x80, O_ASYNC = 0x1000, O_PATH = 0x200000;
constexpr int F_DUPFD = 0, F_GETFL = 3, F_SETFL = 4, F_SETLK = 6, F_SETLKW = 7, F_SETSIG = 10, F_GETLK = 14,
              F_SETOWN = 24, F_GETLK64 = 33;
constexpr int SIGIO = 22, RLIMIT_SIGPENDING = 11;
constexpr short F_RDLCK = 0, F_WRLCK = 1, F_UNLCK = 2;
constexpr unsigned long MS_MANDLOCK = 0x40;
constexpr unsigned FIONREAD = 0x467f, FIGETBSZ = 0x20000002, FS_IOC_FIEMAP = 0xc020660b;

struct flock {
    short l_type, l_whence;
    int l_start, l_len, l_sysid, l_pid, pad[4];
};
struct flock64 {
    short l_type, l_whence;
    int pad;
    long long l_start, l_len;
    int l_pid, pad2;
};
struct timeval {
    long tv_sec, tv_usec;
};
struct timespec {
    long tv_sec, tv_nsec;
};

int fcntl(int fd, int cmd, long arg = 0) { return sys(NR_FCNTL, fd, cmd, arg); }
int setlk(int fd, int cmd, short type, int start, int len)
{
    flock l = {type, 0, start, len, 0, 0, {}};
    return fcntl(fd, cmd, (long)&l);
}
int lseek(int fd, long off) { return sys(NR_LSEEK, fd, off, 0); }
long long now_us()
{
    timeval tv;
    sys(NR_GETTIMEOFDAY, (long)&tv, 0);
    return tv.tv_sec * 1000000LL + tv.tv_usec;
}
void msleep(int ms)
{
    timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    sys(nr::nanosleep, (long)&ts, 0);
}
bool contains(const char* hay, const char* needle)
{
    size_t n = strlen(needle);
    for (; *hay; hay++)
        if (!memcmp(hay, needle, n))
            return true;
    return false;
}

// The second owner's attempt, reported through its exit status.
int in_child(int (*fn)())
{
    pid_t pid = fork();
    if (pid == 0)
        exit_(fn() & 0xff);
    int status;
    waitpid(pid, &status, 0);
    return wifexited(status) ? wexitstatus(status) : 0xff;
}

constexpr const char* MFILE = "/mand/f";

// Another owner, with a non-blocking descriptor, against bytes 20-29
// write-locked by the parent of a 64-byte file.
int refused_to_other_owner()
{
    int fd = open(MFILE, O_RDWR | O_NONBLOCK);
    CHECK(fd >= 0);
    char buf[4];
    CHECK(lseek(fd, 0) == 0 && read(fd, buf, 4) == 4);
    CHECK(lseek(fd, 18) == 18 && read(fd, buf, 4) == -EAGAIN);
    CHECK(lseek(fd, 29) == 29 && write(fd, "w", 1) == -EAGAIN);
    // Shrinking across the lock writes the locked bytes away.
    CHECK(sys(NR_FTRUNCATE, fd, 10) == -EAGAIN);
    CHECK(sys(NR_TRUNCATE, (long)MFILE, 10) == -EAGAIN);
    CHECK(sys(NR_FTRUNCATE, fd, 40) == 0 && sys(NR_FTRUNCATE, fd, 64) == 0);
    CHECK(open(MFILE, O_RDWR | O_TRUNC) == -EAGAIN);
    void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    CHECK(mmap_failed(p) && (long)p == -EAGAIN);
    stat64 st;
    CHECK(stat(MFILE, &st) == 0 && st.st_size == 64);
    return 0;
}

// A blocking writer waits until the lock goes.
int waits_for_unlock()
{
    int fd = open(MFILE, O_RDWR);
    CHECK(fd >= 0);
    long long start = now_us();
    CHECK(lseek(fd, 25) == 25 && write(fd, "b", 1) == 1);
    CHECK(now_us() - start >= 30000);
    return 0;
}

int test_mandatory_locks()
{
    CHECK(sys(NR_MKDIR, (long)"/mand", 0755) == 0);
    CHECK(sys(nr::mount, (long)"none", (long)"/mand", (long)"ramfs", MS_MANDLOCK, 0) == 0);
    int fd = open(MFILE, O_RDWR | O_CREAT, 0644);
    static char data[64];
    memset(data, 'd', sizeof data);
    CHECK(fd >= 0 && write(fd, data, sizeof data) == 64);
    // Set-group-id without group execute asks for mandatory locking.
    CHECK(sys(NR_FCHMOD, fd, 02644) == 0);
    CHECK(setlk(fd, F_SETLK, F_WRLCK, 20, 10) == 0);

    static char buf[512];
    CHECK(slurp("/proc/locks", buf, sizeof buf) > 0 && contains(buf, "POSIX  MANDATORY WRITE "));
    CHECK(in_child(refused_to_other_owner) == 0);

    pid_t pid = fork();
    if (pid == 0)
        exit_(waits_for_unlock());
    msleep(50);
    CHECK(setlk(fd, F_SETLK, F_UNLCK, 20, 10) == 0);
    int status;
    CHECK(waitpid(pid, &status, 0) == pid && status == 0);

    // The owner's own lock binds nobody else: it truncates freely.
    CHECK(setlk(fd, F_SETLK, F_WRLCK, 0, 0) == 0);
    CHECK(sys(NR_FTRUNCATE, fd, 32) == 0 && sys(NR_FTRUNCATE, fd, 64) == 0);
    CHECK(setlk(fd, F_SETLK, F_UNLCK, 0, 0) == 0);

    // A shared writable mapping could change the file behind any lock.
    void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    CHECK(!mmap_failed(p));
    CHECK(setlk(fd, F_SETLK, F_RDLCK, 0, 1) == -EAGAIN);
    CHECK(munmap(p, 4096) == 0 && setlk(fd, F_SETLK, F_RDLCK, 0, 1) == 0);

    // Without set-group-id the same lock is only advisory.
    CHECK(setlk(fd, F_SETLK, F_WRLCK, 20, 10) == 0 && sys(NR_FCHMOD, fd, 0644) == 0);
    CHECK(in_child([]() {
              int fd2 = open(MFILE, O_RDWR | O_NONBLOCK);
              char c;
              return lseek(fd2, 20) == 20 && read(fd2, &c, 1) == 1 ? 0 : 1;
          }) == 0);
    return 0;
}

// A request waiting for a lock shows under its blocker with " ->".
int test_waiting_request_shown()
{
    int fd = open("/waited", O_RDWR | O_CREAT | O_TRUNC, 0644);
    CHECK(fd >= 0 && setlk(fd, F_SETLK, F_WRLCK, 0, 1) == 0);
    pid_t pid = fork();
    if (pid == 0)
        exit_(setlk(fd, F_SETLKW, F_WRLCK, 0, 1) == 0 ? 0 : 1);
    msleep(30);
    static char buf[512], want[64];
    CHECK(slurp("/proc/locks", buf, sizeof buf) > 0);
    snprintf(want, sizeof want, "1: -> POSIX  ADVISORY  WRITE %d ", pid);
    CHECK(contains(buf, want));
    snprintf(want, sizeof want, "1: POSIX  ADVISORY  WRITE %d ", getpid());
    CHECK(contains(buf, want));
    CHECK(setlk(fd, F_SETLK, F_UNLCK, 0, 1) == 0);
    int status;
    CHECK(waitpid(pid, &status, 0) == pid && status == 0);
    return 0;
}

// A path-only descriptor answers the descriptor commands and refuses the
// lock ones; FIONREAD counts what is left of a regular file and is the
// directory's own business (which has none).
int test_path_and_ioctls()
{
    int fd = open("/sized", O_RDWR | O_CREAT | O_TRUNC, 0644);
    static char data[100];
    CHECK(fd >= 0 && write(fd, data, sizeof data) == 100);
    int n = -1;
    CHECK(lseek(fd, 30) == 30 && sys(NR_IOCTL, fd, FIONREAD, (long)&n) == 0 && n == 70);
    int dir = open("/", O_RDONLY);
    CHECK(dir >= 0 && sys(NR_IOCTL, dir, FIONREAD, (long)&n) == -ENOTTY);
    // The block size is the file layer's answer; extent maps need the
    // filesystem, which here has none.
    CHECK(sys(NR_IOCTL, fd, FIGETBSZ, (long)&n) == 0 && n == 4096);
    static unsigned long long fiemap_header[4];
    CHECK(sys(NR_IOCTL, fd, FS_IOC_FIEMAP, (long)fiemap_header) == -EOPNOTSUPP);

    int p = open("/sized", O_PATH);
    CHECK(p >= 0 && (fcntl(p, F_GETFL) & O_PATH));
    CHECK(fcntl(p, F_DUPFD, 10) >= 10);
    flock l = {F_RDLCK, 0, 0, 0, 0, 0, {}};
    CHECK(fcntl(p, F_GETLK, (long)&l) == -EBADF);
    flock64 l64 = {F_RDLCK, 0, 0, 0, 0, 0, 0};
    CHECK(sys(NR_FCNTL64, p, F_GETLK64, (long)&l64) == -EBADF);
    CHECK(sys(NR_IOCTL, p, FIONREAD, (long)&n) == -EBADF);
    return 0;
}

volatile int got_signal;
void on_signal(int sig) { got_signal = sig; }

// An owner's own signal is a queued one; when the queue limit refuses it,
// the owner still hears of the event through a plain SIGIO.
int test_sigio_when_queue_full()
{
    constexpr int OWN_SIGNAL = 40;  // a real-time signal: queued with its record
    k_sigaction sa = {};
    sa.sa_handler = (void*)on_signal;
    CHECK(sigaction(SIGIO, &sa, nullptr) == 0 && sigaction(OWN_SIGNAL, &sa, nullptr) == 0);
    int p[2];
    CHECK(sys(NR_PIPE2, (long)p, 0) == 0);
    CHECK(fcntl(p[0], F_SETOWN, getpid()) == 0 && fcntl(p[0], F_SETSIG, OWN_SIGNAL) == 0);
    CHECK(fcntl(p[0], F_SETFL, O_ASYNC) == 0);

    got_signal = 0;
    CHECK(write(p[1], "a", 1) == 1 && got_signal == OWN_SIGNAL);
    unsigned long lim[2];
    CHECK(sys(NR_GETRLIMIT, RLIMIT_SIGPENDING, (long)lim) == 0);
    unsigned long none[2] = {0, lim[1]};
    CHECK(sys(NR_SETRLIMIT, RLIMIT_SIGPENDING, (long)none) == 0);
    got_signal = 0;
    CHECK(write(p[1], "b", 1) == 1 && got_signal == SIGIO);
    CHECK(sys(NR_SETRLIMIT, RLIMIT_SIGPENDING, (long)lim) == 0);
    return 0;
}

const test_case cases[] = {
    {"mandatory_locks", test_mandatory_locks},
    {"waiting_request_shown", test_waiting_request_shown},
    {"path_and_ioctls", test_path_and_ioctls},
    {"sigio_when_queue_full", test_sigio_when_queue_full},
};

}  // namespace

int main(int, char**, char**)
{
    sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    return run_cases("fcntl", cases);
}
