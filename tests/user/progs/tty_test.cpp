// Terminal and memory-device tests from user space. Run as /init with the
// serial console as /dev/console; the test's script types lines into UART 0
// when the prompts below appear. Each case reports; the summary line closes
// the run and the exit status counts the failed cases.
#include "../rt/ulib.h"

namespace {

namespace nrx {
constexpr long lseek = 4019, ioctl = 4054, setpgid = 4057, getpgrp = 4065,
               setsid = 4066, vhangup = 4111, llseek = 4140;
}

constexpr int O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_NONBLOCK = 0x80, O_NOCTTY = 0x800;
constexpr int EPERM = 1, EINTR = 4, EIO = 5, ENXIO = 6, EAGAIN = 11, ENOSPC = 28, ENOTTY = 25,
              EOVERFLOW = 79, EBADF = 9, EINVAL = 22, ESPIPE = 29;
constexpr int WUNTRACED = 2;

constexpr unsigned TCGETS = 0x540d, TCSETS = 0x540e, TCSETSW = 0x540f,
                   TIOCGPGRP = 0x40047477, TIOCSPGRP = 0x80047476, TIOCGWINSZ = 0x40087468,
                   TIOCSWINSZ = 0x80087467, FIONREAD = 0x467f;

constexpr int NCCS = 23;
constexpr int VINTR = 0, VERASE = 2, VMIN = 4, VTIME = 5;
constexpr unsigned ISIG = 0x1, ICANON = 0x2, ECHO = 0x8, ECHOE = 0x10, ECHOK = 0x20, ECHOCTL = 0x200,
                   ECHOKE = 0x800, TOSTOP = 0x8000;
constexpr unsigned OPOST = 0x1, ONLCR = 0x4, ICRNL = 0x100;

struct termios {
    unsigned c_iflag, c_oflag, c_cflag, c_lflag;
    unsigned char c_line;
    unsigned char c_cc[NCCS];
};
static_assert(sizeof(termios) == 40);

struct winsize {
    unsigned short ws_row, ws_col, ws_xpixel, ws_ypixel;
};

int open(const char* path, int flags) { return sys(nr::open, (long)path, flags, 0); }
int close(int fd) { return sys(nr::close, fd); }
int ioctl(int fd, unsigned cmd, void* arg) { return sys(nrx::ioctl, fd, cmd, (long)arg); }
long lseek(int fd, long off, int whence) { return sys(nrx::lseek, fd, off, whence); }
int setsid() { return sys(nrx::setsid); }
int setpgid(int pid, int pgid) { return sys(nrx::setpgid, pid, pgid); }
int getpgrp() { return sys(nrx::getpgrp); }

#define CHECK(cond)                                                           \
    do {                                                                      \
        if (!(cond)) {                                                        \
            printf("    check failed: %s (line %d)\n", #cond, __LINE__);      \
            return __LINE__ & 0xff ? __LINE__ & 0xff : 1;                     \
        }                                                                     \
    } while (0)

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

int install(int sig, void* handler)
{
    k_sigaction sa;
    sa.sa_flags = 0;
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    return sigaction(sig, &sa, nullptr);
}

bool all_bytes(const char* buf, int n, char c)
{
    for (int i = 0; i < n; i++)
        if (buf[i] != c)
            return false;
    return true;
}

char big[10000];

// null, zero and full, each with its seek that always lands on 0.
int test_null_zero_full()
{
    int fd = open("/dev/null", O_RDWR);
    CHECK(fd >= 0);
    CHECK(write(fd, "abc", 3) == 3);
    char c;
    CHECK(read(fd, &c, 1) == 0);
    CHECK(lseek(fd, 100, 0) == 0);
    close(fd);

    fd = open("/dev/zero", O_RDWR);
    CHECK(fd >= 0);
    memset(big, 'x', sizeof(big));
    CHECK(read(fd, big, sizeof(big)) == (int)sizeof(big));
    CHECK(all_bytes(big, sizeof(big), 0));
    CHECK(write(fd, "abc", 3) == 3);
    CHECK(lseek(fd, 5, 0) == 0);
    // A buffer the caller cannot write to.
    CHECK(read(fd, (void*)0x10, 8) == -14);
    close(fd);

    fd = open("/dev/full", O_RDWR);
    CHECK(fd >= 0);
    CHECK(write(fd, "abc", 3) == -ENOSPC);
    big[0] = 'x';
    CHECK(read(fd, big, 16) == 16);
    CHECK(all_bytes(big, 16, 0));
    close(fd);
    return 0;
}

// urandom never blocks and does not repeat itself; random gives what its
// estimate allows, or asks a non-blocking reader to come back.
int test_random()
{
    int fd = open("/dev/urandom", O_RDONLY);
    CHECK(fd >= 0);
    char a[32], b[32];
    CHECK(read(fd, a, sizeof(a)) == (int)sizeof(a));
    CHECK(read(fd, b, sizeof(b)) == (int)sizeof(b));
    CHECK(memcmp(a, b, sizeof(a)) != 0);
    CHECK(!all_bytes(a, sizeof(a), 0));
    close(fd);

    fd = open("/dev/random", O_RDWR | O_NONBLOCK);
    CHECK(fd >= 0);
    int n = read(fd, a, 8);
    CHECK(n == -EAGAIN || (n > 0 && n <= 8));
    // Writing mixes bytes in without crediting them.
    CHECK(write(fd, "seed", 4) == 4);
    close(fd);
    return 0;
}

// /dev/kmsg: a write enters the log with the level and facility of its
// prefix, and a reader gets one escaped record per read.
int test_kmsg()
{
    int rd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
    CHECK(rd >= 0);
    CHECK(lseek(rd, 0, 2 /* SEEK_END */) == 0);
    CHECK(lseek(rd, 1, 0) == -ESPIPE);
    char rec[256];
    CHECK(read(rd, rec, sizeof(rec)) == -EAGAIN);

    int wr = open("/dev/kmsg", O_WRONLY);
    CHECK(wr >= 0);
    const char msg[] = "<12>kmsg test\tline\n";
    CHECK(write(wr, msg, sizeof(msg) - 1) == (int)sizeof(msg) - 1);
    // A write-only open has no reader position.
    CHECK(read(wr, rec, sizeof(rec)) == -EBADF);
    static char big[1000];
    memset(big, 'x', sizeof(big));
    CHECK(write(wr, big, sizeof(big)) == -EINVAL);
    close(wr);

    int n = read(rd, rec, sizeof(rec));
    CHECK(n > 0);
    rec[n] = 0;
    // Facility 1 (user), level 4: 12; the tab comes escaped.
    CHECK(memcmp(rec, "12,", 3) == 0);
    const char* text = rec;
    while (*text && *text != ';')
        text++;
    CHECK(text[-1] == '-');
    CHECK(strcmp(text, ";kmsg test\\x09line\n") == 0);
    CHECK(read(rd, rec, sizeof(rec)) == -EAGAIN);

    // From the start the oldest record comes first; a short buffer is refused.
    CHECK(lseek(rd, 0, 0 /* SEEK_SET */) == 0);
    CHECK(read(rd, rec, 4) == -EINVAL);
    CHECK(read(rd, rec, sizeof(rec)) > 0);
    close(rd);
    return 0;
}

// /dev/mem reads physical memory; a position that would read as an error
// number is refused; minors without a device do not open.
int test_mem()
{
    int fd = open("/dev/mem", O_RDONLY);
    CHECK(fd >= 0);
    char buf[16];
    CHECK(read(fd, buf, sizeof(buf)) == (int)sizeof(buf));
    long long result = 0;
    // -4096 as a 64-bit position.
    CHECK(sys(nrx::llseek, fd, -1, -4096, (long)&result, 0) == -EOVERFLOW);
    CHECK(sys(nrx::llseek, fd, 0, 4096, (long)&result, 0) == 0);
    CHECK(result == 4096);
    close(fd);

    CHECK(open("/dev/mem6", O_RDONLY) == -ENXIO);
    CHECK(open("/dev/mem12", O_RDONLY) == -ENXIO);

    // Without the raw-I/O capability /dev/mem stays closed: drop every
    // capability by becoming an ordinary user in a child.
    int st = in_child([] {
        if (sys(4023 /* setuid */, 1000) != 0)
            return 2;
        return open("/dev/mem", O_RDONLY) == -EPERM ? 0 : 1;
    });
    CHECK(wifexited(st) && wexitstatus(st) == 0);
    return 0;
}

// The settings of the console line: the defaults, a change read back, and
// the window size.
int test_termios()
{
    termios t;
    CHECK(ioctl(0, TCGETS, &t) == 0);
    CHECK(t.c_lflag & ICANON);
    CHECK(t.c_lflag & ISIG);
    CHECK(t.c_oflag & OPOST);
    CHECK(t.c_oflag & ONLCR);
    CHECK(t.c_iflag & ICRNL);
    CHECK(t.c_cc[VERASE] == 0x7f);
    CHECK(t.c_cc[VINTR] == 3);

    termios saved = t;
    t.c_lflag &= ~ECHO;
    CHECK(ioctl(0, TCSETS, &t) == 0);
    termios u;
    CHECK(ioctl(0, TCGETS, &u) == 0);
    CHECK(!(u.c_lflag & ECHO));
    CHECK(ioctl(0, TCSETS, &saved) == 0);

    winsize w = {24, 80, 0, 0};
    CHECK(ioctl(0, TIOCSWINSZ, &w) == 0);
    winsize r = {};
    CHECK(ioctl(0, TIOCGWINSZ, &r) == 0);
    CHECK(r.ws_row == 24 && r.ws_col == 80);

    int fd = open("/dev/null", O_RDWR);
    CHECK(ioctl(fd, TCGETS, &t) == -ENOTTY);
    close(fd);
    return 0;
}

int set_lflag(int fd, unsigned clear, unsigned set, int vmin = -1)
{
    termios t;
    if (ioctl(fd, TCGETS, &t))
        return -1;
    t.c_lflag = (t.c_lflag & ~clear) | set;
    if (vmin >= 0) {
        t.c_cc[VMIN] = vmin;
        t.c_cc[VTIME] = 0;
    }
    return ioctl(fd, TCSETSW, &t);
}

// Canonical reads return whole edited lines: erase, kill and word erase
// work on the line being typed, and a carriage return arrives as a newline.
int test_line_editing()
{
    CHECK(set_lflag(0, ECHO, 0) == 0);
    struct {
        const char* prompt;
        const char* expect;
    } cases[] = {
        {"tty: type erase", "abc\n"},     // "abx", erase, "c"
        {"tty: type kill", "good\n"},     // "junk", kill, "good"
        {"tty: type werase", "one three\n"},  // "one two", word erase, "three"
        {"tty: type blanks", "foo \n"},  // "foo bar  ", word erase: blanks and word go
        {"tty: type cr", "cr line\n"},    // ended by a carriage return
    };
    char buf[64];
    for (auto& c : cases) {
        printf("%s\n", c.prompt);
        int n = read(0, buf, sizeof(buf) - 1);
        CHECK(n >= 0);
        buf[n] = 0;
        if (strcmp(buf, c.expect) != 0) {
            printf("    %s: read \"%s\" n=%d:", c.prompt, buf, n);
            for (int k = 0; k < n; k++) printf(" %02x", (unsigned char)buf[k]);
            printf("\n");
            CHECK(false);
        }
    }
    CHECK(set_lflag(0, 0, ECHO) == 0);
    return 0;
}

// Without ICANON a read returns as soon as VMIN bytes are there, unedited.
int test_raw_read()
{
    CHECK(set_lflag(0, ICANON | ECHO, 0, 3) == 0);
    printf("tty: type raw\n");
    char buf[8];
    int n = read(0, buf, sizeof(buf));
    int avail = -1;
    ioctl(0, FIONREAD, &avail);
    CHECK(set_lflag(0, 0, ICANON | ECHO) == 0);
    CHECK(n == 3);
    CHECK(memcmp(buf, "x\x7fz", 3) == 0);
    return 0;
}

volatile int got_sigint;
void on_sigint(int) { got_sigint = 1; }

// In a session of its own with UART 0 as controlling terminal: the line's
// foreground group is the caller's, the interrupt character signals it, and
// background groups are stopped when they read, or write with TOSTOP set.
int test_job_control()
{
    int st = in_child([] {
        CHECK(setsid() > 0);
        int fd = open("/dev/ttyS0", O_RDWR);
        CHECK(fd >= 0);
        int pg = -1;
        CHECK(ioctl(fd, TIOCGPGRP, &pg) == 0);
        CHECK(pg == getpgrp());

        // ^C signals the foreground group. It may arrive before the read
        // starts, so the read waits at most two seconds; when it was
        // waiting, the signal ends it with EINTR.
        CHECK(install(2 /* SIGINT */, (void*)on_sigint) == 0);
        termios t;
        CHECK(ioctl(fd, TCGETS, &t) == 0);
        termios saved = t;
        t.c_lflag &= ~(ECHO | ICANON);
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 20;
        CHECK(ioctl(fd, TCSETS, &t) == 0);
        printf("tty: type intr\n");
        char buf[16];
        int n = read(fd, buf, sizeof(buf));
        CHECK(got_sigint);
        CHECK(n == -EINTR || n == 0);
        CHECK(ioctl(fd, TCSETS, &saved) == 0);

        // A background group that reads is stopped by SIGTTIN.
        pid_t bg = fork();
        if (bg == 0) {
            setpgid(0, 0);
            read(fd, buf, 1);
            exit_(0);
        }
        setpgid(bg, bg);
        int s = 0;
        CHECK(waitpid(bg, &s, WUNTRACED) == bg);
        CHECK((s & 0xff) == 0x7f && ((s >> 8) & 0xff) == SIGTTIN);
        kill(bg, 9);
        waitpid(bg, &s, 0);

        // With TOSTOP a background writer is stopped by SIGTTOU.
        CHECK(ioctl(fd, TCGETS, &t) == 0);
        t.c_lflag |= TOSTOP;
        CHECK(ioctl(fd, TCSETS, &t) == 0);
        bg = fork();
        if (bg == 0) {
            setpgid(0, 0);
            write(fd, "bg\n", 3);
            exit_(0);
        }
        setpgid(bg, bg);
        CHECK(waitpid(bg, &s, WUNTRACED) == bg);
        CHECK((s & 0xff) == 0x7f && ((s >> 8) & 0xff) == SIGTTOU);
        kill(bg, 9);
        waitpid(bg, &s, 0);

        // Handing the terminal to another group of the session.
        bg = fork();
        if (bg == 0) {
            setpgid(0, 0);
            for (;;)
                sched_yield();
        }
        setpgid(bg, bg);
        CHECK(ioctl(fd, TIOCSPGRP, &bg) == 0);
        CHECK(ioctl(fd, TIOCGPGRP, &pg) == 0 && pg == bg);
        pg = getpgrp();
        // The caller is now in the background: taking the line back is
        // allowed because SIGTTOU is ignored.
        install(SIGTTOU, SIG_IGN);
        CHECK(ioctl(fd, TIOCSPGRP, &pg) == 0);
        kill(bg, 9);
        waitpid(bg, &s, 0);

        t.c_lflag &= ~TOSTOP;
        t.c_lflag |= ECHO;
        CHECK(ioctl(fd, TCSETS, &t) == 0);
        return 0;
    });
    CHECK(wifexited(st) && wexitstatus(st) == 0);
    return 0;
}

// A hangup of UART 1, the controlling terminal of a session of its own:
// the leader gets SIGHUP, reads on the old descriptor see end of file and
// writes fail.
int test_hangup()
{
    int st = in_child([] {
        CHECK(setsid() > 0);
        int fd = open("/dev/ttyS1", O_RDWR);
        CHECK(fd >= 0);
        CHECK(write(fd, "x", 1) == 1);
        CHECK(install(1 /* SIGHUP */, SIG_IGN) == 0);
        CHECK(sys(nrx::vhangup) == 0);
        char c;
        CHECK(read(fd, &c, 1) == 0);
        CHECK(write(fd, "x", 1) == -EIO);
        close(fd);
        // The line opens again after the hangup.
        fd = open("/dev/ttyS1", O_RDWR | O_NOCTTY);
        CHECK(fd >= 0);
        CHECK(write(fd, "y", 1) == 1);
        close(fd);
        return 0;
    });
    CHECK(wifexited(st) && wexitstatus(st) == 0);
    return 0;
}

// Output processing: with ONLCR the line discipline turns each newline
// into CR LF, without it a newline goes out alone.  The test's raw console
// expectations check the bytes.
int test_output()
{
    const char text[] = "tty: output line one\ntty: output line two\n";
    CHECK(write(1, text, sizeof(text) - 1) == (int)sizeof(text) - 1);
    termios t, saved;
    CHECK(ioctl(1, TCGETS, &t) == 0);
    saved = t;
    t.c_oflag &= ~ONLCR;
    CHECK(ioctl(1, TCSETSW, &t) == 0);
    const char bare[] = "tty: bare newline\ntty: after it";
    CHECK(write(1, bare, sizeof(bare) - 1) == (int)sizeof(bare) - 1);
    CHECK(ioctl(1, TCSETSW, &saved) == 0);
    printf("\n");
    return 0;
}

// A kernel record keeps its line whole while the terminal has output of
// its own to send: a child on the other CPU writes a burst of lines to the
// console and more a millisecond apart, and a long record logged through
// /dev/kmsg meanwhile gets none of their bytes inside it.  The test's raw
// console expectation checks the record.
void run_on(int cpu)
{
    unsigned long mask = 1ul << cpu;
    sys(4239 /* sched_setaffinity */, 0, sizeof(mask), (long)&mask);
}

void pause_ms(long ms)
{
    long ts[2] = {0, ms * 1000000};
    sys(nr::nanosleep, (long)ts, 0);
}

int test_record_amid_output()
{
    pid_t child = fork();
    CHECK(child >= 0);
    if (child == 0) {
        run_on(1);
        // Plain writes: printf would wait for each line to go out.
        static char lines[40 * 24];
        int len = 0;
        for (int i = 0; i < 40; i++) {
            int n = snprintf(lines + len, sizeof(lines) - len, "tty: queued line %d\n", i);
            if (i >= 10) {
                if (write(1, lines + len, n) != n)
                    exit_(1);
                pause_ms(1);
            } else if (i == 9 && write(1, lines, len + n) != len + n) {
                exit_(1);
            }
            len += n;
        }
        exit_(0);
    }
    run_on(0);
    pause_ms(3);
    static char rec[8 + 600 + 1];
    memcpy(rec, "<5>tty: ", 8);
    memset(rec + 8, 'k', 600);
    rec[sizeof(rec) - 1] = '\n';
    int wr = open("/dev/kmsg", O_WRONLY);
    CHECK(wr >= 0);
    CHECK(write(wr, rec, sizeof(rec)) == (int)sizeof(rec));
    close(wr);
    int status;
    CHECK(waitpid(child, &status, 0) == child && status == 0);
    return 0;
}

// Echo of typed input with the default settings: erase rubs the character
// out ("\b \b"), kill rubs out the whole line, control characters show as
// ^X, and the newline is echoed as CR LF.  The raw console expectation of
// the test checks the echoed bytes; the read checks the edited line.
int test_echo()
{
    termios t;
    CHECK(ioctl(0, TCGETS, &t) == 0);
    CHECK((t.c_lflag & (ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE)) == (ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE));
    printf("tty: type echo\n");
    char buf[32];
    int n = read(0, buf, sizeof(buf) - 1);
    CHECK(n == 4);
    CHECK(memcmp(buf, "x\x01y\n", 4) == 0);
    return 0;
}

}  // namespace

int main(int, char**, char**)
{
    printf("tty tests: start\n");
    struct {
        const char* name;
        int (*fn)();
    } tests[] = {
        {"null, zero and full", test_null_zero_full},
        {"random", test_random},
        {"kmsg", test_kmsg},
        {"mem", test_mem},
        {"termios", test_termios},
        {"output", test_output},
        {"record amid output", test_record_amid_output},
        {"echo", test_echo},
        {"line editing", test_line_editing},
        {"raw read", test_raw_read},
        {"job control", test_job_control},
        {"hangup", test_hangup},
    };
    int passed = 0, failed = 0;
    for (auto& t : tests) {
        int r = t.fn();
        if (r == 0) {
            passed++;
        } else {
            failed++;
            printf("  FAIL %s (%d)\n", t.name, r);
        }
    }
    printf("tty tests: %d passed, %d failed\n", passed, failed);
    return failed;
}
