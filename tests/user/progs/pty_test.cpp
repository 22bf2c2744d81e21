// Pseudo-terminals from user space: devpts mounted with options, pairs made
// through /dev/ptmx with their lock and number, data both ways through the
// line discipline, packet mode, signals to the slave's foreground group,
// the master's close hanging the slave up, and SIGIO for either side.
// Run as /init; each case runs in a child, and the exit status is the
// number of the first failed case (0: all passed).
#include "../rt/utest.h"

namespace {

using namespace utest;

constexpr long NR_IOCTL = 4054, NR_SETSID = 4066;
constexpr int ENOENT = 2, EIO = 5, EINVAL = 22;
constexpr int O_NOCTTY = 0x800;
constexpr unsigned TCGETS = 0x540d, TCSETS = 0x540e,
                   TIOCGPTN = 0x40045430, TIOCSPTLCK = 0x80045431, TIOCGPTLCK = 0x40045439, TIOCPKT = 0x5470,
                   TIOCGPKT = 0x40045438, TIOCSIG = 0x80045436;
constexpr unsigned CSIZE = 0x30, CS7 = 0x20, CS8 = 0x30, PARENB = 0x100, ICANON = 0x2, ECHO = 0x8, IXON = 0x400;

struct termios {
    unsigned c_iflag, c_oflag, c_cflag, c_lflag;
    unsigned char c_line;
    unsigned char c_cc[23];
};
static_assert(sizeof(termios) == 40);

int ioctl(int fd, unsigned cmd, void* arg) { return sys(NR_IOCTL, fd, cmd, (long)arg); }
int ioctl_int(int fd, unsigned cmd, long arg) { return sys(NR_IOCTL, fd, cmd, arg); }
int mount(const char* src, const char* dir, const char* type, unsigned long flags, const char* data)
{
    return sys(nr::mount, (long)src, (long)dir, (long)type, flags, (long)data);
}

// A new pair: the master, unlocked, and its number.
int open_pair(int* index)
{
    int m = open("/dev/ptmx", O_RDWR | O_NOCTTY);
    if (m < 0)
        return m;
    int zero = 0;
    if (ioctl(m, TIOCSPTLCK, &zero) || ioctl(m, TIOCGPTN, index))
        return -1000;
    return m;
}

int open_slave(int index, int flags = O_RDWR | O_NOCTTY)
{
    char path[24];
    snprintf(path, sizeof path, "/dev/pts/%d", index);
    return open(path, flags);
}

bool contains(const char* hay, const char* needle)
{
    for (; *hay; hay++)
        if (!memcmp(hay, needle, strlen(needle)))
            return true;
    return false;
}

int test_devpts_nodes()
{
    int m0 = open("/dev/ptmx", O_RDWR | O_NOCTTY), m1 = open("/dev/ptmx", O_RDWR | O_NOCTTY);
    CHECK(m0 >= 0 && m1 >= 0);
    int n0 = -1, n1 = -1, locked = 0;
    CHECK(ioctl(m0, TIOCGPTN, &n0) == 0 && ioctl(m1, TIOCGPTN, &n1) == 0 && n0 == 0 && n1 == 1);

    // Nodes carry the mount's mode and group.
    stat64 st;
    CHECK(stat("/dev/pts/0", &st) == 0);
    CHECK((st.st_mode & 0170777) == (S_IFCHR | 0620) && st.st_gid == 5 && st.st_rdev == ((136u << 8) | 0));

    // Locked until its master says otherwise.
    CHECK(ioctl(m0, TIOCGPTLCK, &locked) == 0 && locked == 1);
    CHECK(open_slave(0) == -EIO);
    int zero = 0;
    CHECK(ioctl(m0, TIOCSPTLCK, &zero) == 0);
    int s = open_slave(0), s2 = open_slave(0);
    CHECK(s >= 0 && s2 >= 0);

    // The master's close removes the node and hangs the slave up.
    close(m0);
    CHECK(stat("/dev/pts/0", &st) == -ENOENT);
    char c;
    CHECK(read(s, &c, 1) == 0 && write(s, "x", 1) == -EIO);

    // The freed index is handed out again once the pair is gone.
    close(s);
    close(s2);
    int again = open("/dev/ptmx", O_RDWR | O_NOCTTY), n = -1;
    CHECK(again >= 0 && ioctl(again, TIOCGPTN, &n) == 0 && n == 0);
    char buf[512];
    CHECK(slurp("/proc/mounts", buf, sizeof buf) > 0 && contains(buf, ",gid=5,mode=620 0 0"));
    return 0;
}

int test_data_both_ways()
{
    int idx;
    int m = open_pair(&idx);
    CHECK(m >= 0);
    int s = open_slave(idx);
    CHECK(s >= 0);

    // Typed at the master, the slave reads a cooked line; its echo and its
    // output come back to the master with carriage returns added.
    CHECK(write(m, "hello\n", 6) == 6);
    char buf[64];
    CHECK(read(s, buf, sizeof buf) == 6 && !memcmp(buf, "hello\n", 6));
    CHECK(read(m, buf, sizeof buf) == 7 && !memcmp(buf, "hello\r\n", 7));
    CHECK(write(s, "out\n", 4) == 4);
    CHECK(read(m, buf, sizeof buf) == 5 && !memcmp(buf, "out\r\n", 5));

    // The slave keeps 8 bits without parity whatever it is asked.
    termios t;
    CHECK(ioctl(s, TCGETS, &t) == 0);
    t.c_cflag = (t.c_cflag & ~CSIZE) | CS7 | PARENB;
    CHECK(ioctl(s, TCSETS, &t) == 0 && ioctl(s, TCGETS, &t) == 0);
    CHECK((t.c_cflag & (CSIZE | PARENB)) == CS8);

    // When the slave's last file closes the master sees the other side gone.
    close(s);
    CHECK(read(m, buf, sizeof buf) == -EIO);
    return 0;
}

int test_packet_mode()
{
    int idx;
    int m = open_pair(&idx);
    int s = open_slave(idx);
    CHECK(m >= 0 && s >= 0);
    termios t;
    CHECK(ioctl(s, TCGETS, &t) == 0);
    t.c_iflag |= IXON;
    t.c_lflag &= ~(ICANON | ECHO);
    CHECK(ioctl(s, TCSETS, &t) == 0);
    int on = 1, got = 0;
    CHECK(ioctl(m, TIOCPKT, &on) == 0 && ioctl(m, TIOCGPKT, &got) == 0 && got == 1);

    // ^S on the slave's input stops its output: the master hears of it.
    CHECK(write(m, "\x13", 1) == 1);
    unsigned char buf[16];
    CHECK(read(m, buf, sizeof buf) == 1 && (buf[0] & 0x04));
    CHECK(write(m, "\x11", 1) == 1);
    CHECK(read(m, buf, sizeof buf) == 1 && (buf[0] & 0x08));
    // Data comes with a zero byte in front.
    CHECK(write(s, "d", 1) == 1);
    CHECK(read(m, buf, sizeof buf) == 2 && buf[0] == 0 && buf[1] == 'd');
    return 0;
}

int test_signals_to_foreground()
{
    int idx;
    int m = open_pair(&idx);
    CHECK(m >= 0);
    int sync[2];
    CHECK(sys(4328, (long)sync, 0) == 0);
    pid_t pid = fork();
    if (pid == 0) {
        // A new session whose controlling terminal is the slave.
        sys(NR_SETSID);
        int s = open_slave(idx, O_RDWR);
        if (s < 0)
            exit_(1);
        write(sync[1], "r", 1);
        for (;;)
            sys(nr::pause);
    }
    char c;
    CHECK(read(sync[0], &c, 1) == 1);
    CHECK(ioctl_int(m, TIOCSIG, SIGINT) == 0);
    int status;
    CHECK(waitpid(pid, &status, 0) == pid && wifsignaled(status) && wtermsig(status) == SIGINT);

    // ^C typed at the master reaches the slave's foreground group too.
    pid = fork();
    if (pid == 0) {
        sys(NR_SETSID);
        int s = open_slave(idx, O_RDWR);
        write(sync[1], "r", 1);
        char b;
        read(s, &b, 1);
        exit_(3);
    }
    CHECK(read(sync[0], &c, 1) == 1);
    CHECK(write(m, "\x03", 1) == 1);
    CHECK(waitpid(pid, &status, 0) == pid && wifsignaled(status) && wtermsig(status) == SIGINT);

    // Without a foreground group nothing is sent.
    int idx2;
    int m2 = open_pair(&idx2);
    CHECK(ioctl_int(m2, TIOCSIG, SIGINT) == 0);
    return 0;
}

// How often the kernel log holds `text`.
int log_count(const char* text)
{
    static char log[65536];
    int n = sys(4103 /* syslog */, 3 /* read all */, (long)log, sizeof log - 1);
    if (n < 0)
        return -1;
    log[n] = 0;
    int count = 0, len = strlen(text);
    for (int k = 0; k + len <= n; k++)
        if (!memcmp(log + k, text, len))
            count++;
    return count;
}

int test_options()
{
    char buf[512];
    // Bad options fail; a remount without options resets to the defaults.
    // Only an unknown key is reported in the log, not a bad number.
    const char* bogus = "devpts: called with bogus options";
    int before = log_count(bogus);
    CHECK(before >= 0);
    CHECK(mount("devpts", "/dev/pts", "devpts", 0, "mode=9x") == -EINVAL);
    CHECK(mount("devpts", "/dev/pts", "devpts", 0, "gid=five") == -EINVAL);
    CHECK(log_count(bogus) == before);
    CHECK(mount("devpts", "/dev/pts", "devpts", 0, "bogus") == -EINVAL);
    int after = log_count(bogus);
    if (after != before + 1)
        printf("    log count %d then %d\n", before, after);
    CHECK(after == before + 1);
    CHECK(mount("devpts", "/dev/pts", "devpts", 0x20 /* remount */, nullptr) == 0);
    CHECK(slurp("/proc/mounts", buf, sizeof buf) > 0 && contains(buf, "relatime,mode=600 0 0"));
    int m = open("/dev/ptmx", O_RDWR | O_NOCTTY), n;
    CHECK(m >= 0 && ioctl(m, TIOCGPTN, &n) == 0);
    char path[24];
    snprintf(path, sizeof path, "/dev/pts/%d", n);
    stat64 st;
    CHECK(stat(path, &st) == 0 && (st.st_mode & 0777) == 0600 && st.st_gid == 0);
    return 0;
}

volatile int sigio_count;
void on_sigio(int) { sigio_count = sigio_count + 1; }

// Asked for asynchronous notice through FIOASYNC, each side of a pair is
// sent SIGIO (its owner being the caller) when data arrive for it, and no
// more once the notice is turned off.
int test_async_notice()
{
    constexpr unsigned FIOASYNC = 0x667d;
    constexpr int SIGIO = 22;
    k_sigaction sa = {};
    sa.sa_handler = (void*)on_sigio;
    CHECK(sigaction(SIGIO, &sa, nullptr) == 0);

    int idx;
    int m = open_pair(&idx);
    CHECK(m >= 0);
    int s = open_slave(idx);
    CHECK(s >= 0);
    int on = 1, off = 0;
    char buf[16];

    // The line reaches the slave's reader after the notice was sent.
    CHECK(ioctl(s, FIOASYNC, &on) == 0);
    CHECK(write(m, "a\n", 2) == 2 && read(s, buf, sizeof buf) == 2);
    CHECK(sigio_count > 0);

    CHECK(ioctl(s, FIOASYNC, &off) == 0);
    int before = sigio_count;
    CHECK(write(m, "b\n", 2) == 2 && read(s, buf, sizeof buf) == 2);
    CHECK(sigio_count == before);

    // The slave's output (and the echo read before it) reach the master.
    CHECK(read(m, buf, sizeof buf) > 0);
    CHECK(ioctl(m, FIOASYNC, &on) == 0);
    CHECK(write(s, "c\n", 2) == 2 && read(m, buf, sizeof buf) == 3);
    CHECK(sigio_count > before);
    return 0;
}

// /proc/tty lists the registered drivers after the fixed system lines,
// the pty pair among them, and the line disciplines.
int test_proc_tty()
{
    static char buf[4096];
    CHECK(slurp("/proc/tty/drivers", buf, sizeof buf) > 0);
    if (!(contains(buf, "/dev/tty             /dev/tty        5       0 system:/dev/tty\n") &&
          contains(buf, "/dev/ptmx            /dev/ptmx       5       2 system\n") &&
          contains(buf, "pty_master           /dev/ptm      128 0-1048575 pty:master\n") &&
          contains(buf, "pty_slave            /dev/pts      136 0-1048575 pty:slave\n"))) {
        printf("    drivers:\n%s", buf);
        return 1;
    }
    CHECK(slurp("/proc/tty/ldiscs", buf, sizeof buf) > 0 && contains(buf, "n_tty"));
    stat64 st;
    CHECK(stat("/proc/tty/driver", &st) == 0 && (st.st_mode & 0777) == 0500);
    CHECK(stat("/proc/tty/ldisc", &st) == 0);
    return 0;
}

// A slave that reads nothing holds back its master's writer: the master
// reports no room once 8192 bytes wait for the slave, what it takes is
// bounded by the flip buffers and the line discipline's buffer, a
// non-blocking write then gets -EAGAIN, and every byte taken reaches the
// slave in order.
int test_bounded_window()
{
    constexpr int EAGAIN = 11;
    constexpr unsigned FIONBIO = 0x667e;
    constexpr short POLLOUT = 4;
    struct pollfd {
        int fd;
        short events, revents;
    };
    int idx;
    int m = open_pair(&idx);
    CHECK(m >= 0);
    int s = open_slave(idx);
    CHECK(s >= 0);
    termios t;
    CHECK(ioctl(s, TCGETS, &t) == 0);
    t.c_iflag = 0;  // every byte value passes unchanged
    t.c_lflag = 0;
    CHECK(ioctl(s, TCSETS, &t) == 0);
    int one = 1;
    CHECK(ioctl(m, FIONBIO, &one) == 0 && ioctl(s, FIONBIO, &one) == 0);

    constexpr int limit = 65536 + 4096;
    static unsigned char out[limit + 4096], in[limit + 4096];
    for (int k = 0; k < (int)sizeof out; k++)
        out[k] = (unsigned char)(k * 7 + k / 251);
    int taken = 0, n = 0;
    for (int tries = 0; tries < 100 && taken < (int)sizeof out; tries++) {
        int chunk = (int)sizeof out - taken < 4096 ? (int)sizeof out - taken : 4096;
        n = write(m, out + taken, chunk);
        if (n <= 0)
            break;
        taken += n;
    }
    if (n != -EAGAIN || taken < 8192 || taken > limit)
        printf("    the master took %d bytes, then %d\n", taken, n);
    CHECK(n == -EAGAIN && taken >= 8192 && taken <= limit);
    pollfd p = {m, POLLOUT, 0};
    CHECK(sys(4188 /* poll */, (long)&p, 1, 0) == 0 && !(p.revents & POLLOUT));

    int got = 0;
    for (int tries = 0; tries < 1000 && got < taken; tries++) {
        n = read(s, in + got, (int)sizeof in - got);
        if (n == -EAGAIN) {
            long ts[2] = {0, 1000000};
            sys(nr::nanosleep, (long)ts, 0);
            continue;
        }
        CHECK(n > 0);
        got += n;
    }
    int first_diff = -1;
    for (int k = 0; k < got && k < taken && first_diff < 0; k++)
        if (in[k] != out[k])
            first_diff = k;
    if (got != taken || first_diff >= 0)
        printf("    the slave read %d of %d bytes, first difference at %d\n", got, taken, first_diff);
    CHECK(got == taken && first_diff < 0);
    p = {m, POLLOUT, 0};
    CHECK(sys(4188, (long)&p, 1, 0) == 1 && (p.revents & POLLOUT));
    return 0;
}

volatile int winch_count;
void on_winch(int) { winch_count = winch_count + 1; }

// The commands every terminal shares, on a pair: window sizes set through
// the master reach the slave and its foreground group, the device number
// is the slave's, console redirection, breaks and modem lines on a
// terminal without them, and commands nobody knows.
int test_terminal_ioctls()
{
    constexpr unsigned TIOCGWINSZ = 0x40087468, TIOCSWINSZ = 0x80087467, TIOCGDEV = 0x40045432,
                       TIOCCONS = 0x80047478, FIONBIO = 0x667e, TIOCEXCL = 0x740d, TIOCNXCL = 0x740e,
                       TIOCGEXCL = 0x40045440, TCSBRK = 0x5405, TCSBRKP = 0x5486, TIOCMGET = 0x741d,
                       TIOCMBIS = 0x741b, TIOCGICOUNT = 0x5492, TIOCSTI = 0x5472;
    constexpr int EAGAIN = 11, EBUSY = 16, ENOTTY = 25, SIGWINCH = 20;
    int idx, idx2;
    int m = open_pair(&idx), m2 = open_pair(&idx2);
    CHECK(m >= 0 && m2 >= 0);
    int s2 = open_slave(idx2);
    CHECK(s2 >= 0);

    // The slave's number, asked on either side.
    unsigned dev = 0;
    CHECK(ioctl(m, TIOCGDEV, &dev) == 0 && dev == ((136u << 8) | idx));

    // A window size set on the master is the slave's, and its foreground
    // group hears of it.
    k_sigaction sa = {};
    sa.sa_handler = (void*)on_winch;
    CHECK(sigaction(SIGWINCH, &sa, nullptr) == 0);
    int sync[2];
    CHECK(sys(4328, (long)sync, 0) == 0);
    pid_t pid = fork();
    if (pid == 0) {
        sys(NR_SETSID);
        int s = open_slave(idx, O_RDWR);
        if (s < 0)
            exit_(1);
        write(sync[1], "r", 1);
        for (int k = 0; k < 500 && !winch_count; k++) {
            long ts[2] = {0, 10000000};
            sys(nr::nanosleep, (long)ts, 0);
        }
        unsigned short ws[4];
        exit_(ioctl(s, TIOCGWINSZ, ws) == 0 && ws[0] == 30 && ws[1] == 100 ? 42 : 2);
    }
    char c;
    CHECK(read(sync[0], &c, 1) == 1);
    unsigned short ws[4] = {30, 100, 0, 0};
    CHECK(ioctl(m, TIOCSWINSZ, ws) == 0);
    int status;
    CHECK(waitpid(pid, &status, 0) == pid && wifexited(status) && wexitstatus(status) == 42);
    int s = open_slave(idx);
    CHECK(s >= 0);
    CHECK(ioctl(s, TIOCGDEV, &dev) == 0 && dev == ((136u << 8) | idx));

    // Console output goes to one redirect at a time; the console node
    // itself takes it back.  Nothing may be printed while it is set.
    int con = open("/dev/console", O_RDWR | O_NOCTTY);
    CHECK(con >= 0);
    int on_master = ioctl(m, TIOCCONS, nullptr);
    int set = ioctl(s, TIOCCONS, nullptr);
    int second = ioctl(s2, TIOCCONS, nullptr);
    int wrote = write(con, "via console\n", 12);
    int cleared = ioctl(con, TIOCCONS, nullptr);
    int again = ioctl(s2, TIOCCONS, nullptr);
    int cleared_again = ioctl(con, TIOCCONS, nullptr);
    CHECK(on_master == -EINVAL && set == 0 && second == -EBUSY && wrote == 12 && cleared == 0);
    CHECK(again == 0 && cleared_again == 0);
    char buf[32];
    CHECK(read(m, buf, sizeof buf) == 13 && !memcmp(buf, "via console\r\n", 13));

    // A character pushed into the input as if typed.
    char z = 'z', nl = '\n';
    CHECK(ioctl(s, TIOCSTI, &z) == 0 && ioctl(s, TIOCSTI, &nl) == 0);
    CHECK(read(s, buf, sizeof buf) == 2 && !memcmp(buf, "z\n", 2));

    // Without the administrator's capability only a controlling terminal
    // takes typed-in characters; redirecting the console and hanging the
    // line up are the administrator's alone.
    pid = fork();
    if (pid == 0) {
        constexpr unsigned TIOCVHANGUP = 0x5437;
        constexpr int EPERM = 1;
        if (sys(4023 /* setuid */, 1000) != 0)
            exit_(1);
        bool refused = ioctl(s, TIOCSTI, &z) == -EPERM && ioctl(s, TIOCCONS, nullptr) == -EPERM &&
                       ioctl(s, TIOCVHANGUP, nullptr) == -EPERM;
        exit_(refused ? 42 : 2);
    }
    CHECK(waitpid(pid, &status, 0) == pid && wifexited(status) && wexitstatus(status) == 42);

    // Non-blocking through FIONBIO; exclusive mode.
    int one = 1, zero = 0, excl = -1;
    CHECK(ioctl(s, FIONBIO, &one) == 0 && read(s, buf, sizeof buf) == -EAGAIN);
    CHECK(ioctl(s, FIONBIO, &zero) == 0);
    CHECK(ioctl(s, TIOCEXCL, nullptr) == 0 && ioctl(s, TIOCGEXCL, &excl) == 0 && excl == 1);
    CHECK(ioctl(s, TIOCNXCL, nullptr) == 0 && ioctl(s, TIOCGEXCL, &excl) == 0 && excl == 0);

    // No break or modem lines on a pseudo-terminal; unknown commands.
    static const struct {
        unsigned cmd;
        long arg;  // -1: a pointer to an int
        int want;
    } cases[] = {
        {TCSBRK, 1, 0},          {TCSBRK, 0, 0},          {TCSBRKP, 0, 0},
        {TIOCMGET, -1, -EINVAL}, {TIOCMBIS, -1, -EINVAL}, {TIOCGICOUNT, -1, -ENOTTY},
        {0x54ff, 0, -ENOTTY},
    };
    int bits = -1;
    for (const auto& k : cases) {
        int got = ioctl_int(s, k.cmd, k.arg == -1 ? (long)&bits : k.arg);
        if (got != k.want) {
            printf("    ioctl %x: %d, expected %d\n", k.cmd, got, k.want);
            return 1;
        }
    }
    CHECK(ioctl_int(m, 0x54ff, 0) == -ENOTTY);
    return 0;
}

const test_case cases[] = {
    {"devpts_nodes", test_devpts_nodes},
    {"proc_tty", test_proc_tty},
    {"data_both_ways", test_data_both_ways},
    {"packet_mode", test_packet_mode},
    {"signals_to_foreground", test_signals_to_foreground},
    {"options", test_options},
    {"async_notice", test_async_notice},
    {"terminal_ioctls", test_terminal_ioctls},
    {"bounded_window", test_bounded_window},
};

}  // namespace

int main(int, char**, char**)
{
    mount("proc", "/proc", "proc", 0, nullptr);
    if (mount("devpts", "/dev/pts", "devpts", 0, "gid=5,mode=620"))
        printf("pty: devpts mount failed\n");
    return run_cases("pty", cases);
}
