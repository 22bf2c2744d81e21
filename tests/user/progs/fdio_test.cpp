// Descriptors between processes: pipes and named pipes, their sizes and
// packet mode, select and poll, fcntl's flags, owners and signal-driven
// I/O, and POSIX and flock locks with deadlock detection.  Run as /init;
// each case runs in a child, and the exit status is the number of the
// first failed case (0: all passed).
#include "../rt/utest.h"

namespace {

using namespace utest;

constexpr long NR_UNLINK = 4010, NR_MKNOD = 4014, NR_SETUID = 4023, NR_IOCTL = 4054,
               NR_FCNTL = 4055, NR_READLINK = 4085, NR_SELECT = 4142, NR_FLOCK = 4143, NR_POLL = 4188,
               NR_FSTAT64 = 4215, NR_FCNTL64 = 4220, NR_GETTIMEOFDAY = 4078, NR_PSELECT6 = 4301,
               NR_PPOLL = 4302, NR_PIPE2 = 4328, NR_SETITIMER = 4104;
constexpr int EPERM = 1, ESRCH = 3, EINTR = 4, EBADF = 9, EAGAIN = 11, EBUSY = 16,
              EINVAL = 22, ENXIO = 6, EFAULT = 14, ENOTTY = 25, EPIPE = 32, EDEADLK = 45, EOVERFLOW = 79;
constexpr int O_NONBLOCK = 0x80, O_DIRECT = 0x8000, O_CLOEXEC = 0x80000, O_APPEND = 0x8, O_ASYNC = 0x1000;
constexpr int F_DUPFD = 0, F_GETFD = 1, F_SETFD = 2, F_GETFL = 3, F_SETFL = 4, F_SETLK = 6, F_SETLKW = 7,
              F_SETSIG = 10, F_GETSIG = 11, F_GETLK = 14, F_SETOWN_EX = 15, F_GETOWN_EX = 16, F_GETOWN = 23,
              F_SETOWN = 24, F_SETLK64 = 34, F_DUPFD_CLOEXEC = 1030, F_SETPIPE_SZ = 1031,
              F_GETPIPE_SZ = 1032;
constexpr short F_RDLCK = 0, F_WRLCK = 1, F_UNLCK = 2;
constexpr int LOCK_SH = 1, LOCK_EX = 2, LOCK_NB = 4, LOCK_UN = 8;
constexpr short POLLIN = 1, POLLPRI = 2, POLLOUT = 4, POLLERR = 8, POLLHUP = 0x10, POLLNVAL = 0x20;
constexpr unsigned FIONREAD = 0x467f, FIOQSIZE = 0x667f;
constexpr int SIGIO = 22;

struct pollfd {
    int fd;
    short events, revents;
};
struct timeval {
    long tv_sec, tv_usec;
};
struct timespec {
    long tv_sec, tv_nsec;
};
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
static_assert(sizeof(flock) == 36 && sizeof(flock64) == 32);

int pipe2(int fds[2], int flags) { return sys(NR_PIPE2, (long)fds, flags); }
int fcntl(int fd, int cmd, long arg = 0) { return sys(NR_FCNTL, fd, cmd, arg); }
int ioctl(int fd, unsigned cmd, void* arg) { return sys(NR_IOCTL, fd, cmd, (long)arg); }
int poll(pollfd* p, int n, int ms) { return sys(NR_POLL, (long)p, n, ms); }
int select(int n, unsigned* in, unsigned* out, unsigned* ex, timeval* tv)
{
    return sys(NR_SELECT, n, (long)in, (long)out, (long)ex, (long)tv);
}
int flock_(int fd, int op) { return sys(NR_FLOCK, fd, op); }
int fstat(int fd, stat64* st) { return sys(NR_FSTAT64, fd, (long)st); }
int mkfifo(const char* path) { return sys(NR_MKNOD, (long)path, 0010000 | 0666, 0); }
int unlink(const char* path) { return sys(NR_UNLINK, (long)path); }
int setlk(int fd, int cmd, short type, int start, int len)
{
    flock l = {type, 0, start, len, 0, 0, {}};
    return fcntl(fd, cmd, (long)&l);
}
long long now_ns()
{
    timeval tv;
    sys(NR_GETTIMEOFDAY, (long)&tv, 0);
    return tv.tv_sec * 1000000000LL + tv.tv_usec * 1000LL;
}
void msleep(int ms)
{
    timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    sys(nr::nanosleep, (long)&ts, 0);
}

volatile int got_signal, got_code, got_fd, got_band;
void on_signal(int sig) { got_signal = sig; }
// The o32 siginfo: signo, code, errno, then band and fd for poll signals.
void on_siginfo(int sig, int* info, void*)
{
    got_signal = sig;
    got_code = info[1];
    got_band = info[3];
    got_fd = info[4];
}
void catch_signal(int sig, bool info = false)
{
    k_sigaction sa = {};
    sa.sa_handler = info ? (void*)on_siginfo : (void*)on_signal;
    sa.sa_flags = info ? SA_SIGINFO : 0;
    sigaction(sig, &sa, nullptr);
}

int test_pipe_basics()
{
    int p[2];
    CHECK(pipe2(p, 0) == 0);
    CHECK(write(p[1], "hello", 5) == 5);
    int n = -1;
    CHECK(ioctl(p[0], FIONREAD, &n) == 0 && n == 5);
    char buf[16];
    CHECK(read(p[0], buf, sizeof buf) == 5 && memcmp(buf, "hello", 5) == 0);

    // Zero-length transfers return at once, even without a partner.
    CHECK(write(p[1], buf, 0) == 0);
    CHECK(read(p[0], buf, 0) == 0);

    // The ends refuse the other direction; the pipe shows as a FIFO 0600.
    CHECK(read(p[1], buf, 1) == -EBADF && write(p[0], "x", 1) == -EBADF);
    stat64 st;
    CHECK(fstat(p[0], &st) == 0 && (st.st_mode & 0170777) == (0010000 | 0600));
    char path[32], link[32], want[32];
    snprintf(path, sizeof path, "/proc/self/fd/%d", p[0]);
    snprintf(want, sizeof want, "pipe:[%u]", (unsigned)st.st_ino);
    int len = sys(NR_READLINK, (long)path, (long)link, sizeof link);
    CHECK(len == (int)strlen(want) && memcmp(link, want, len) == 0);

    // Bad flags; the close-on-exec flag reaches both ends.
    CHECK(pipe2(p, 0x1) == -EINVAL);
    CHECK(pipe2((int*)4, 0) == -14);
    CHECK(pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0);
    CHECK(fcntl(p[0], F_GETFD) == 1 && fcntl(p[1], F_GETFD) == 1);
    CHECK((fcntl(p[1], F_GETFL) & (O_NONBLOCK | 3)) == (O_NONBLOCK | 1));

    // Non-blocking: empty with a writer gives EAGAIN, without one end of file.
    CHECK(read(p[0], buf, 1) == -EAGAIN);
    close(p[1]);
    CHECK(read(p[0], buf, 1) == 0);
    return 0;
}

int test_pipe_broken()
{
    int p[2];
    CHECK(pipe2(p, 0) == 0);
    close(p[0]);
    catch_signal(SIGPIPE);
    CHECK(write(p[1], "x", 1) == -EPIPE && got_signal == SIGPIPE);

    // Without a handler the writer dies of the signal.
    CHECK(pipe2(p, 0) == 0);
    close(p[0]);
    pid_t pid = fork();
    if (pid == 0) {
        k_sigaction sa = {};
        sigaction(SIGPIPE, &sa, nullptr);
        write(p[1], "x", 1);
        exit_(0);
    }
    int status;
    CHECK(waitpid(pid, &status, 0) == pid && wifsignaled(status) && wtermsig(status) == SIGPIPE);
    return 0;
}

// A megabyte through the pipe between two processes arrives whole and in
// order, and each small write stays in one piece among other writers.
int test_pipe_stream()
{
    int p[2];
    CHECK(pipe2(p, 0) == 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        static unsigned char chunk[7000];
        unsigned v = 0;
        for (int k = 0; k < 150; k++) {
            for (unsigned i = 0; i < sizeof chunk; i++)
                chunk[i] = (unsigned char)(v++ * 7);
            if (write(p[1], chunk, sizeof chunk) != sizeof chunk)
                exit_(1);
        }
        exit_(0);
    }
    close(p[1]);
    static unsigned char buf[5000];
    unsigned v = 0, total = 0;
    for (;;) {
        int n = read(p[0], buf, sizeof buf);
        CHECK(n >= 0);
        if (n == 0)
            break;
        for (int i = 0; i < n; i++, v++)
            CHECK(buf[i] == (unsigned char)(v * 7));
        total += n;
    }
    CHECK(total == 150 * 7000);
    int status;
    CHECK(waitpid(pid, &status, 0) == pid && status == 0);
    close(p[0]);

    // Writers of at most a page are never split.
    CHECK(pipe2(p, 0) == 0);
    pid_t kids[3];
    for (int k = 0; k < 3; k++) {
        kids[k] = fork();
        if (kids[k] == 0) {
            static char rec[4096];
            memset(rec, 'a' + k, sizeof rec);
            for (int r = 0; r < 20; r++)
                write(p[1], rec, sizeof rec);
            exit_(0);
        }
    }
    close(p[1]);
    static char rec[4096];
    for (int r = 0; r < 60; r++) {
        int got = 0;
        while (got < 4096) {
            int n = read(p[0], rec + got, 4096 - got);
            CHECK(n > 0);
            got += n;
        }
        for (int i = 1; i < 4096; i++)
            CHECK(rec[i] == rec[0]);
    }
    for (pid_t k : kids)
        waitpid(k, &status, 0);
    return 0;
}

int test_pipe_packets_and_size()
{
    int p[2];
    CHECK(pipe2(p, O_DIRECT | O_NONBLOCK) == 0);
    static char data[300];
    memset(data, 'p', sizeof data);
    CHECK(write(p[1], data, 300) == 300 && write(p[1], "q", 1) == 1);
    char buf[400];
    // A short read of a packet loses the rest of it.
    CHECK(read(p[0], buf, 100) == 100);
    CHECK(read(p[0], buf, sizeof buf) == 1 && buf[0] == 'q');

    struct {
        unsigned ask;
        int want;
    } const sizes[] = {{0, 4096}, {1, 4096}, {5000, 8192}, {65536, 65536}, {0x80000001u, -EINVAL}};
    for (const auto& s : sizes)
        CHECK(fcntl(p[0], F_SETPIPE_SZ, s.ask) == s.want);
    CHECK(fcntl(p[1], F_GETPIPE_SZ) == 65536);

    // Data queued stays in order across a resize; shrinking below it fails.
    static char page[4096];
    for (int k = 0; k < 3; k++) {
        memset(page, '0' + k, sizeof page);
        CHECK(write(p[1], page, sizeof page) == 4096);
    }
    CHECK(read(p[0], page, 4096) == 4096 && page[0] == '0');
    CHECK(fcntl(p[0], F_SETPIPE_SZ, 4096) == -EBUSY);
    CHECK(fcntl(p[0], F_SETPIPE_SZ, 8192) == 8192);
    CHECK(read(p[0], page, 4096) == 4096 && page[0] == '1');
    CHECK(read(p[0], page, 4096) == 4096 && page[0] == '2');
    CHECK(fcntl(0, F_GETPIPE_SZ) == -EBADF);

    // An unprivileged caller stays below pipe-max-size.
    CHECK(sys(NR_SETUID, 1000) == 0);
    CHECK(fcntl(p[0], F_SETPIPE_SZ, 2 * 1048576) == -EPERM);
    CHECK(fcntl(p[0], F_SETPIPE_SZ, 1048576) == 1048576);
    return 0;
}

// Pieces of writes: the part of a write short of a whole page goes into
// the room left in the last page; a reader that empties the ring while a
// writer waits keeps reading until it has what it asked for; a writer
// whose reader leaves while it waits returns what it wrote, with SIGPIPE.
int test_pipe_partial_writes()
{
    int p[2];
    CHECK(pipe2(p, O_NONBLOCK) == 0 && fcntl(p[0], F_SETPIPE_SZ, 8192) == 8192);
    static char data[12288];
    memset(data, 'w', sizeof data);
    CHECK(write(p[1], data, 100) == 100);
    // 904 bytes top up the first page, 4096 fill the second.
    CHECK(write(p[1], data, 5000) == 5000);
    int n = 0;
    CHECK(ioctl(p[0], FIONREAD, &n) == 0 && n == 5100);
    close(p[0]);
    close(p[1]);

    CHECK(pipe2(p, 0) == 0 && fcntl(p[0], F_SETPIPE_SZ, 8192) == 8192);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        exit_(write(p[1], data, sizeof data) == (int)sizeof data ? 0 : 1);
    }
    msleep(30);
    static char buf[10000];
    CHECK(read(p[0], buf, sizeof buf) == (int)sizeof buf);
    int status;
    CHECK(waitpid(pid, &status, 0) == pid && status == 0);
    close(p[0]);
    close(p[1]);

    CHECK(pipe2(p, 0) == 0 && fcntl(p[0], F_SETPIPE_SZ, 8192) == 8192);
    pid = fork();
    if (pid == 0) {
        close(p[0]);
        catch_signal(SIGPIPE);
        got_signal = 0;
        int wrote = write(p[1], data, sizeof data);
        exit_(wrote == 8192 && got_signal == SIGPIPE ? 0 : 1);
    }
    close(p[1]);
    msleep(30);
    close(p[0]);
    CHECK(waitpid(pid, &status, 0) == pid && status == 0);
    return 0;
}

int test_fifo()
{
    const char* path = "/fifo";
    unlink(path);
    CHECK(mkfifo(path) == 0);
    CHECK(open(path, O_WRONLY | O_NONBLOCK) == -ENXIO);
    int r = open(path, O_RDONLY | O_NONBLOCK);
    CHECK(r >= 0);
    // No writer has come yet: no hang-up.
    pollfd pf = {r, POLLIN, 0};
    CHECK(poll(&pf, 1, 0) == 0);

    int w = open(path, O_WRONLY | O_NONBLOCK);
    CHECK(w >= 0 && write(w, "abc", 3) == 3);
    close(w);
    CHECK(poll(&pf, 1, 0) == 1 && pf.revents == (POLLIN | POLLHUP));
    char buf[8];
    CHECK(read(r, buf, sizeof buf) == 3 && read(r, buf, sizeof buf) == 0);
    close(r);

    // Blocking opens wait for each other.
    pid_t pid = fork();
    if (pid == 0) {
        msleep(20);
        int fd = open(path, O_WRONLY);
        write(fd, "hi", 2);
        exit_(0);
    }
    r = open(path, O_RDONLY);
    CHECK(r >= 0 && read(r, buf, sizeof buf) == 2 && memcmp(buf, "hi", 2) == 0);
    int status;
    waitpid(pid, &status, 0);
    close(r);

    // Read-write never blocks.
    int rw = open(path, O_RDWR);
    CHECK(rw >= 0 && write(rw, "z", 1) == 1 && read(rw, buf, 1) == 1);
    close(rw);

    // A signal interrupts a waiting open.
    catch_signal(SIGALRM);
    long itv[4] = {0, 0, 0, 50000};
    sys(NR_SETITIMER, 0, (long)itv, 0);
    CHECK(open(path, O_RDONLY) == -EINTR && got_signal == SIGALRM);
    unlink(path);
    return 0;
}

int test_poll()
{
    int p[2];
    CHECK(pipe2(p, 0) == 0);
    int closed = 40;
    pollfd pf[4] = {{p[0], POLLIN, -1}, {p[1], POLLOUT, -1}, {-1, POLLIN, -1}, {closed, POLLIN, -1}};
    CHECK(poll(pf, 4, 0) == 2);
    CHECK(pf[0].revents == 0 && pf[1].revents == POLLOUT && pf[2].revents == 0 && pf[3].revents == POLLNVAL);

    // A write wakes a sleeping poller.
    pid_t pid = fork();
    if (pid == 0) {
        msleep(30);
        write(p[1], "x", 1);
        exit_(0);
    }
    long long t0 = now_ns();
    CHECK(poll(pf, 1, 5000) == 1 && pf[0].revents == POLLIN);
    CHECK(now_ns() - t0 < 2000000000LL);
    int status;
    waitpid(pid, &status, 0);

    // Hang-up and error are reported unasked.
    close(p[1]);
    pf[0].events = POLLPRI;
    CHECK(poll(pf, 1, 0) == 1 && pf[0].revents == POLLHUP);
    CHECK(pipe2(p, 0) == 0);
    close(p[0]);
    pollfd wr = {p[1], 0, 0};
    CHECK(poll(&wr, 1, 0) == 1 && wr.revents == POLLERR);

    // A timeout is waited out; a restarted poll keeps its end time.
    t0 = now_ns();
    CHECK(poll(nullptr, 0, 60) == 0);
    long long waited = now_ns() - t0;
    CHECK(waited >= 60000000LL && waited < 500000000LL);
    CHECK(poll((pollfd*)4, 1, 0) == -14);
    return 0;
}

int test_select()
{
    int p[2];
    CHECK(pipe2(p, 0) == 0);
    CHECK(write(p[1], "x", 1) == 1);
    // The read end ready for reading, the write end for writing: 2.
    unsigned in = 1u << p[0], out = 1u << p[1] | 1u << p[0];
    timeval tv = {0, 0};
    CHECK(select(p[1] + 1, &in, &out, nullptr, &tv) == 2);
    CHECK(in == 1u << p[0] && out == 1u << p[1]);

    // One descriptor ready in two sets counts twice.
    unsigned both_in = 1u << p[1], both_out = 1u << p[1];
    int q[2];
    CHECK(pipe2(q, 0) == 0);
    close(q[0]);
    both_in = 1u << q[1];
    both_out = 1u << q[1];
    CHECK(select(q[1] + 1, &both_in, &both_out, nullptr, &tv) == 2);

    // A descriptor that is not open: EBADF; above the table: ignored.
    unsigned bad = 1u << 30;
    CHECK(select(31, &bad, nullptr, nullptr, &tv) == -EBADF);
    unsigned big[64] = {};
    big[40] = 1;
    CHECK(select(64 * 32, big, nullptr, nullptr, &tv) == 0);

    // Invalid times; no sets and a timeout sleeps the time out.
    timeval neg = {0, -1};
    CHECK(select(0, nullptr, nullptr, nullptr, &neg) == -EINVAL);
    timeval t = {0, 1500000};
    long long t0 = now_ns();
    CHECK(select(0, nullptr, nullptr, nullptr, &t) == 0);
    long long waited = now_ns() - t0;
    CHECK(waited >= 1500000000LL && waited < 1700000000LL);
    CHECK(t.tv_sec == 0 && t.tv_usec == 0);

    // An interrupted select gives back the time it had left.
    catch_signal(SIGALRM);
    long itv[4] = {0, 0, 0, 100000};
    sys(NR_SETITIMER, 0, (long)itv, 0);
    timeval left = {5, 0};
    unsigned rd = 1u << p[0];
    char c;
    read(p[0], &c, 1);
    CHECK(select(p[0] + 1, &rd, nullptr, nullptr, &left) == -EINTR);
    CHECK(left.tv_sec == 4 && left.tv_usec > 800000);
    // With sticky timeouts the time given stays as it was.
    constexpr long NR_PERSONALITY = 4136, STICKY_TIMEOUTS = 0x4000000;
    CHECK(sys(NR_PERSONALITY, STICKY_TIMEOUTS) >= 0);
    sys(NR_SETITIMER, 0, (long)itv, 0);
    left = {5, 0};
    rd = 1u << p[0];
    CHECK(select(p[0] + 1, &rd, nullptr, nullptr, &left) == -EINTR);
    CHECK(left.tv_sec == 5 && left.tv_usec == 0);
    CHECK(sys(NR_PERSONALITY, 0) == STICKY_TIMEOUTS);

    // pselect6 with a mask that lets SIGUSR1 in only while it waits.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigprocmask(SIG_BLOCK, &block, &old);
    catch_signal(SIGUSR1);
    got_signal = 0;
    kill(getpid(), SIGUSR1);
    CHECK(got_signal == 0);
    sigset_t during;
    sigemptyset(&during);
    struct {
        sigset_t* set;
        unsigned size;
    } arg = {&during, sizeof(sigset_t)};
    timespec ts = {1, 0};
    rd = 1u << p[0];
    CHECK(sys(NR_PSELECT6, p[0] + 1, (long)&rd, 0, 0, (long)&ts, (long)&arg) == -EINTR);
    CHECK(got_signal == SIGUSR1);
    sigset_t now;
    sigprocmask(SIG_BLOCK, nullptr, &now);
    CHECK(sigismember(&now, SIGUSR1));
    arg.size = 8;
    CHECK(sys(NR_PSELECT6, 0, 0, 0, 0, (long)&ts, (long)&arg) == -EINVAL);
    pollfd pf = {p[0], POLLIN, 0};
    CHECK(sys(NR_PPOLL, (long)&pf, 1, (long)&ts, (long)&during, 8) == -EINVAL);
    return 0;
}

int test_fcntl_flags()
{
    int p[2];
    CHECK(pipe2(p, 0) == 0);
    // Only the status flags change; the access mode and creation flags do not.
    CHECK(fcntl(p[1], F_SETFL, O_NONBLOCK | O_APPEND | 0x100 | 2) == 0);
    CHECK(fcntl(p[1], F_GETFL) == (1 | O_NONBLOCK | O_APPEND));
    CHECK(fcntl(p[1], F_SETFL, 0) == 0 && fcntl(p[1], F_GETFL) == 1);

    CHECK(fcntl(p[0], F_DUPFD, 20) == 20);
    CHECK(fcntl(p[0], F_DUPFD_CLOEXEC, 20) == 21 && fcntl(21, F_GETFD) == 1);
    CHECK(fcntl(20, F_GETFD) == 0 && fcntl(20, F_SETFD, 1) == 0 && fcntl(20, F_GETFD) == 1);
    CHECK(fcntl(p[0], 9999) == -EINVAL && fcntl(99, F_GETFL) == -EBADF);

    // Signal 128 could not be reported as a death: it is refused too.
    CHECK(fcntl(p[0], F_SETSIG, 127) == 0 && fcntl(p[0], F_GETSIG) == 127);
    CHECK(fcntl(p[0], F_SETSIG, 128) == -EINVAL && fcntl(p[0], F_SETSIG, 129) == -EINVAL);

    // Owners: a process group is negative; unknown numbers leave no owner.
    CHECK(fcntl(p[0], F_SETOWN, -getpid()) == 0 && fcntl(p[0], F_GETOWN) == -getpid());
    int ex[2] = {-1, -1};
    CHECK(fcntl(p[0], F_GETOWN_EX, (long)ex) == 0 && ex[0] == 2 && ex[1] == getpid());
    CHECK(fcntl(p[0], F_SETOWN, 30000) == 0 && fcntl(p[0], F_GETOWN) == 0);
    int none[2] = {1, 30000};
    CHECK(fcntl(p[0], F_SETOWN_EX, (long)none) == -ESRCH);
    int bad[2] = {7, getpid()};
    CHECK(fcntl(p[0], F_SETOWN_EX, (long)bad) == -EINVAL);
    int tid[2] = {0, getpid()};
    CHECK(fcntl(p[0], F_SETOWN_EX, (long)tid) == 0 && fcntl(p[0], F_GETOWN_EX, (long)ex) == 0 && ex[0] == 0);

    // A regular file has no notification: the flag is not taken.
    int fd = open("/plain", O_RDWR | O_CREAT | O_TRUNC, 0644);
    CHECK(fd >= 0 && fcntl(fd, F_SETFL, O_ASYNC) == 0 && !(fcntl(fd, F_GETFL) & O_ASYNC));
    close(fd);
    return 0;
}

// The space a file takes is asked of files, directories and links only.
int test_file_ioctls()
{
    int fd = open("/sized", O_RDWR | O_CREAT | O_TRUNC, 0644);
    CHECK(fd >= 0);
    long long bytes = -1;
    CHECK(ioctl(fd, FIOQSIZE, &bytes) == 0 && bytes >= 0);
    CHECK(ioctl(fd, FIOQSIZE, (void*)0) == -EFAULT);
    int dir = open("/", 0, 0);
    bytes = -1;
    CHECK(dir >= 0 && ioctl(dir, FIOQSIZE, &bytes) == 0 && bytes >= 0);
    int p[2];
    CHECK(pipe2(p, 0) == 0);
    CHECK(ioctl(p[0], FIOQSIZE, &bytes) == -ENOTTY);
    return 0;
}

int test_sigio()
{
    int p[2];
    CHECK(pipe2(p, 0) == 0);
    catch_signal(SIGIO);
    CHECK(fcntl(p[0], F_SETOWN, getpid()) == 0);
    CHECK(fcntl(p[0], F_SETFL, O_ASYNC) == 0 && (fcntl(p[0], F_GETFL) & O_ASYNC));
    got_signal = 0;
    CHECK(write(p[1], "x", 1) == 1 && got_signal == SIGIO);

    // With a signal of its own the owner learns the descriptor and band.
    catch_signal(SIGUSR2, true);
    CHECK(fcntl(p[0], F_SETSIG, SIGUSR2) == 0);
    got_signal = 0;
    CHECK(write(p[1], "y", 1) == 1);
    CHECK(got_signal == SIGUSR2 && got_fd == p[0] && got_code == 1 && got_band == 0x41);

    // Turned off, nothing more comes.
    CHECK(fcntl(p[0], F_SETFL, 0) == 0);
    got_signal = 0;
    CHECK(write(p[1], "z", 1) == 1 && got_signal == 0);
    return 0;
}

// The second process's attempt, reported through its exit status.
int in_child(int (*fn)(int), int arg)
{
    pid_t pid = fork();
    if (pid == 0)
        exit_(fn(arg) & 0xff);
    int status;
    waitpid(pid, &status, 0);
    return wexitstatus(status);
}

int test_posix_locks()
{
    int fd = open("/locked", O_RDWR | O_CREAT | O_TRUNC, 0644);
    CHECK(fd >= 0);
    CHECK(setlk(fd, F_SETLK, F_WRLCK, 0, 10) == 0);
    // Adjacent locks of one type merge; the range then splits on unlock.
    CHECK(setlk(fd, F_SETLK, F_WRLCK, 10, 10) == 0);
    CHECK(setlk(fd, F_SETLK, F_UNLCK, 5, 5) == 0);

    static int lockfd;
    lockfd = fd;
    struct probe {
        short type;
        int start, len;
        int result;  // of F_SETLK in another process
    } const probes[] = {
        {F_WRLCK, 0, 1, EAGAIN}, {F_WRLCK, 5, 5, 0},   {F_RDLCK, 19, 1, EAGAIN},
        {F_WRLCK, 20, 0, 0},     {F_RDLCK, 4, 2, EAGAIN},
    };
    for (const auto& pr : probes) {
        static probe cur;
        cur = pr;
        int rc = in_child([](int) { return -setlk(lockfd, F_SETLK, cur.type, cur.start, cur.len); }, 0);
        CHECK(rc == pr.result);
    }

    // F_GETLK names the holder and its range; a free range answers unlocked.
    int holder = getpid();
    static int want_pid;
    want_pid = holder;
    CHECK(in_child(
              [](int) {
                  flock l = {F_WRLCK, 0, 12, 100, 0, 0, {}};
                  if (fcntl(lockfd, F_GETLK, (long)&l))
                      return 1;
                  if (l.l_type != F_WRLCK || l.l_pid != want_pid || l.l_start != 10 || l.l_len != 10)
                      return 2;
                  flock f = {F_RDLCK, 0, 6, 2, 0, 0, {}};
                  if (fcntl(lockfd, F_GETLK, (long)&f) || f.l_type != F_UNLCK || f.l_start != 6)
                      return 3;
                  flock u = {F_UNLCK, 0, 0, 0, 0, 0, {}};
                  return fcntl(lockfd, F_GETLK, (long)&u) == -EINVAL ? 0 : 4;
              },
              0) == 0);

    // /proc/locks shows the two records.
    char buf[512];
    CHECK(slurp("/proc/locks", buf, sizeof buf) > 0);
    int lines = 0;
    for (char* c = buf; *c; c++)
        lines += *c == '\n';
    CHECK(lines == 2);
    char want[64];
    snprintf(want, sizeof want, "POSIX  ADVISORY  WRITE %d ", holder);
    bool found = false;
    for (char* c = buf; *c; c++)
        found |= memcmp(c, want, strlen(want)) == 0;
    CHECK(found);

    // Wrong access mode and the narrow record's limit.
    int ro = open("/locked", O_RDONLY);
    CHECK(setlk(ro, F_SETLK, F_WRLCK, 0, 1) == -EBADF);
    flock64 far = {F_WRLCK, 0, 0, 0x80000000LL, 16, 0, 0};
    CHECK(sys(NR_FCNTL64, fd, F_SETLK64, (long)&far) == 0);
    CHECK(in_child(
              [](int) {
                  flock l = {F_WRLCK, 0, 0x7fff0000, 0, 0, 0, {}};
                  return -fcntl(lockfd, F_GETLK, (long)&l);
              },
              0) == EOVERFLOW);
    // Closing any descriptor of the file drops the owner's locks.
    close(ro);
    CHECK(in_child([](int) { return -setlk(lockfd, F_SETLK, F_WRLCK, 0, 0); }, 0) == 0);
    return 0;
}

int test_lock_wait_and_deadlock()
{
    int fd = open("/dead", O_RDWR | O_CREAT | O_TRUNC, 0644);
    CHECK(fd >= 0 && setlk(fd, F_SETLK, F_WRLCK, 0, 1) == 0);
    int sync[2];
    CHECK(pipe2(sync, 0) == 0);
    pid_t pid = fork();
    if (pid == 0) {
        if (setlk(fd, F_SETLK, F_WRLCK, 1, 1))
            exit_(1);
        write(sync[1], "r", 1);
        // Waits for byte 0, held by the parent.
        exit_(setlk(fd, F_SETLKW, F_WRLCK, 0, 1) == 0 ? 0 : 2);
    }
    char c;
    CHECK(read(sync[0], &c, 1) == 1);
    msleep(20);
    // The parent waiting for byte 1 would close the cycle.
    CHECK(setlk(fd, F_SETLKW, F_WRLCK, 1, 1) == -EDEADLK);
    // Releasing byte 0 lets the child through.
    CHECK(setlk(fd, F_SETLK, F_UNLCK, 0, 1) == 0);
    int status;
    CHECK(waitpid(pid, &status, 0) == pid && status == 0);
    return 0;
}

int test_flock()
{
    int a = open("/flocked", O_RDWR | O_CREAT | O_TRUNC, 0644);
    int b = open("/flocked", O_RDWR);
    CHECK(a >= 0 && b >= 0);
    CHECK(flock_(a, LOCK_UN) == 0);
    CHECK(flock_(a, LOCK_SH) == 0 && flock_(b, LOCK_SH | LOCK_NB) == 0);
    CHECK(flock_(a, LOCK_EX | LOCK_NB) == -EAGAIN);
    CHECK(flock_(b, LOCK_UN) == 0);
    // Converted in place; taking it twice changes nothing.
    CHECK(flock_(a, LOCK_EX | LOCK_NB) == 0 && flock_(a, LOCK_EX) == 0);
    CHECK(flock_(b, LOCK_SH | LOCK_NB) == -EAGAIN);
    CHECK(flock_(a, 0x10) == -EINVAL && flock_(99, LOCK_SH) == -EBADF);

    // A duplicate shares the lock; the last close of the open file ends it.
    int d = sys(4041, a);
    close(a);
    CHECK(flock_(b, LOCK_SH | LOCK_NB) == -EAGAIN);
    close(d);
    CHECK(flock_(b, LOCK_EX | LOCK_NB) == 0);
    return 0;
}

const test_case cases[] = {
    {"pipe_basics", test_pipe_basics},
    {"pipe_broken", test_pipe_broken},
    {"pipe_stream", test_pipe_stream},
    {"pipe_packets_and_size", test_pipe_packets_and_size},
    {"pipe_partial_writes", test_pipe_partial_writes},
    {"fifo", test_fifo},
    {"poll", test_poll},
    {"select", test_select},
    {"fcntl_flags", test_fcntl_flags},
    {"file_ioctls", test_file_ioctls},
    {"sigio", test_sigio},
    {"posix_locks", test_posix_locks},
    {"lock_wait_and_deadlock", test_lock_wait_and_deadlock},
    {"flock", test_flock},
};

}  // namespace

int main(int, char**, char**)
{
    sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    return run_cases("fdio", cases);
}
