// Event descriptors from user space: epoll sets over pipes, event
// counters, terminals and sockets (level, edge and one-shot reporting,
// nesting and its limits, closing, the per-user limit, temporary signal
// masks), with select and poll on the same kinds for comparison; signal
// and timer descriptors; file events read from inotify descriptors and
// sent as signals for watched directories; leases broken by opens.
// Run as /init; the exit status is the number of the first failed case.
#include "../rt/utest.h"

namespace {

using namespace utest;

constexpr long NR_EPOLL_CREATE = 4248, NR_EPOLL_CTL = 4249, NR_EPOLL_WAIT = 4250, NR_EPOLL_PWAIT = 4313,
               NR_EPOLL_CREATE1 = 4326, NR_PIPE2 = 4328, NR_EVENTFD2 = 4325, NR_POLL = 4188, NR_SELECT = 4142,
               NR_DUP = 4041, NR_SETUID = 4023, NR_IOCTL = 4054, NR_SOCKET = 4183, NR_SENDTO = 4180;
constexpr int ENOENT = 2, EINTR = 4, EBADF = 9, EEXIST = 17, EINVAL = 22, ENOSPC = 28, ELOOP = 90, EFAULT = 14;
constexpr int EPOLL_CTL_ADD = 1, EPOLL_CTL_DEL = 2, EPOLL_CTL_MOD = 3;
constexpr unsigned EPOLLIN = 1, EPOLLOUT = 4, EPOLLHUP = 0x10, EPOLLET = 0x80000000u, EPOLLONESHOT = 0x40000000u;
constexpr int O_NOCTTY = 0x800, O_CLOEXEC = 0x80000;

struct epoll_event {
    u32 events;
    u32 pad;
    u64 data;
};
static_assert(sizeof(epoll_event) == 16);

struct pollfd {
    int fd;
    short events, revents;
};

int epoll_create1(int flags) { return sys(NR_EPOLL_CREATE1, flags); }
int epoll_ctl(int ep, int op, int fd, unsigned events, u64 data = 0)
{
    epoll_event ev = {events, 0, data};
    return sys(NR_EPOLL_CTL, ep, op, fd, (long)&ev);
}
int epoll_wait(int ep, epoll_event* ev, int n, int ms) { return sys(NR_EPOLL_WAIT, ep, (long)ev, n, ms); }
// The events of a single ready item, 0 when none is ready at once.
unsigned ready_now(int ep)
{
    epoll_event ev[4];
    int n = epoll_wait(ep, ev, 4, 0);
    return n == 1 ? ev[0].events : n == 0 ? 0 : 0x80000000u | (unsigned)n;
}
int pipe2(int fds[2], int flags = 0) { return sys(NR_PIPE2, (long)fds, flags); }
int dup(int fd) { return sys(NR_DUP, fd); }
void nap(long ms)
{
    const long ts[2] = {ms / 1000, (ms % 1000) * 1000000};
    sys(nr::nanosleep, (long)ts, 0);
}
bool contains(const char* hay, const char* needle)
{
    for (; *hay; hay++)
        if (!memcmp(hay, needle, strlen(needle)))
            return true;
    return false;
}
int count_lines(const char* s, const char* prefix)
{
    int n = 0;
    for (const char* line = s; *line;) {
        if (!memcmp(line, prefix, strlen(prefix)))
            n++;
        while (*line && *line++ != '\n') {
        }
    }
    return n;
}

int test_epoll_errors()
{
    int p[2];
    CHECK(pipe2(p) == 0);
    CHECK(sys(NR_EPOLL_CREATE, 0) == -EINVAL);
    CHECK(epoll_create1(1) == -EINVAL);
    int ep = sys(NR_EPOLL_CREATE, 1);
    CHECK(ep >= 0);
    CHECK(epoll_ctl(ep, EPOLL_CTL_ADD, p[0], EPOLLIN) == 0);
    CHECK(epoll_ctl(ep, EPOLL_CTL_ADD, p[0], EPOLLIN) == -EEXIST);
    CHECK(epoll_ctl(ep, EPOLL_CTL_DEL, p[1], 0) == -ENOENT);
    CHECK(epoll_ctl(ep, EPOLL_CTL_MOD, p[1], EPOLLIN) == -ENOENT);
    CHECK(epoll_ctl(ep, 7, p[0], EPOLLIN) == -EINVAL);
    CHECK(epoll_ctl(ep, EPOLL_CTL_ADD, ep, EPOLLIN) == -EINVAL);
    CHECK(epoll_ctl(p[0], EPOLL_CTL_ADD, p[1], EPOLLIN) == -EINVAL);
    CHECK(epoll_ctl(ep, EPOLL_CTL_ADD, 99, EPOLLIN) == -EBADF);
    CHECK(epoll_ctl(99, EPOLL_CTL_ADD, p[0], EPOLLIN) == -EBADF);
    CHECK(sys(NR_EPOLL_CTL, ep, EPOLL_CTL_ADD, p[1], 8) == -EFAULT);
    // A delete reads no event, so a null pointer is fine there.
    CHECK(sys(NR_EPOLL_CTL, ep, EPOLL_CTL_DEL, p[0], 0) == 0);

    epoll_event ev[2];
    CHECK(epoll_wait(ep, ev, 0, 0) == -EINVAL);
    CHECK(epoll_wait(ep, ev, 0x8000000, 0) == -EINVAL);
    CHECK(epoll_wait(p[0], ev, 1, 0) == -EINVAL);
    CHECK(epoll_wait(99, ev, 1, 0) == -EBADF);
    CHECK(sys(NR_EPOLL_WAIT, ep, 0x80000000, 1, 0) == -EFAULT);
    // Timeout 0 returns at once, a short timeout with nothing ready gives 0.
    CHECK(epoll_wait(ep, ev, 2, 0) == 0);
    CHECK(epoll_wait(ep, ev, 2, 30) == 0);

    // Close-on-exec is the only creation flag.
    int ep2 = epoll_create1(O_CLOEXEC);
    CHECK(ep2 >= 0 && sys(4055 /* fcntl */, ep2, 1 /* F_GETFD */) == 1);

    char path[48], link[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", ep);
    int n = sys(4085 /* readlink */, (long)path, (long)link, sizeof link - 1);
    CHECK(n > 0);
    link[n] = 0;
    CHECK(!strcmp(link, "anon_inode:[eventpoll]"));
    return 0;
}

// Level-triggered items are reported until drained, edge-triggered ones
// once per new write, one-shot ones once until modified.
int test_epoll_triggers()
{
    int lt[2], et[2], os[2];
    CHECK(pipe2(lt) == 0 && pipe2(et) == 0 && pipe2(os) == 0);
    int ep = epoll_create1(0);
    CHECK(epoll_ctl(ep, EPOLL_CTL_ADD, lt[0], EPOLLIN, 0x1111222233334444ull) == 0);
    CHECK(ready_now(ep) == 0);
    CHECK(write(lt[1], "ab", 2) == 2);
    epoll_event ev[4];
    for (int k = 0; k < 3; k++) {
        CHECK(epoll_wait(ep, ev, 4, 0) == 1);
        CHECK(ev[0].events == EPOLLIN && ev[0].data == 0x1111222233334444ull);
    }
    char buf[8];
    CHECK(read(lt[0], buf, 8) == 2);
    CHECK(ready_now(ep) == 0);
    CHECK(epoll_ctl(ep, EPOLL_CTL_DEL, lt[0], 0) == 0);

    CHECK(epoll_ctl(ep, EPOLL_CTL_ADD, et[0], EPOLLIN | EPOLLET, 2) == 0);
    CHECK(write(et[1], "a", 1) == 1);
    CHECK(ready_now(ep) == EPOLLIN);
    CHECK(ready_now(ep) == 0);
    CHECK(write(et[1], "b", 1) == 1);
    CHECK(ready_now(ep) == EPOLLIN);
    CHECK(ready_now(ep) == 0);
    CHECK(epoll_ctl(ep, EPOLL_CTL_DEL, et[0], 0) == 0);

    CHECK(epoll_ctl(ep, EPOLL_CTL_ADD, os[0], EPOLLIN | EPOLLONESHOT, 3) == 0);
    CHECK(write(os[1], "a", 1) == 1);
    CHECK(ready_now(ep) == EPOLLIN);
    CHECK(write(os[1], "b", 1) == 1);
    CHECK(ready_now(ep) == 0);
    CHECK(epoll_ctl(ep, EPOLL_CTL_MOD, os[0], EPOLLIN | EPOLLONESHOT, 3) == 0);
    CHECK(ready_now(ep) == EPOLLIN);
    CHECK(ready_now(ep) == 0);

    // The data comes back as given, several items in one wait.
    CHECK(epoll_ctl(ep, EPOLL_CTL_ADD, lt[1], EPOLLOUT, 7) == 0);
    CHECK(epoll_ctl(ep, EPOLL_CTL_ADD, et[1], EPOLLOUT, 8) == 0);
    CHECK(epoll_wait(ep, ev, 4, 0) == 2);
    CHECK(ev[0].data + ev[1].data == 15 && ev[0].events == EPOLLOUT && ev[1].events == EPOLLOUT);
    CHECK(epoll_wait(ep, ev, 1, 0) == 1);

    // Hang-up is reported though not asked for.
    CHECK(epoll_ctl(ep, EPOLL_CTL_ADD, lt[0], 0, 9) == 0);
    close(lt[1]);
    CHECK(epoll_ctl(ep, EPOLL_CTL_DEL, et[1], 0) == 0);
    CHECK(epoll_wait(ep, ev, 4, 0) == 1 && ev[0].data == 9 && ev[0].events == EPOLLHUP);
    return 0;
}

// Only the last close of a watched file takes it out of the set.
int test_epoll_close()
{
    int p[2];
    CHECK(pipe2(p) == 0);
    int ep = epoll_create1(0);
    int d = dup(p[0]);
    CHECK(epoll_ctl(ep, EPOLL_CTL_ADD, d, EPOLLIN, 5) == 0);
    CHECK(epoll_ctl(ep, EPOLL_CTL_ADD, p[0], EPOLLIN, 6) == 0);
    char path[48], info[512];
    snprintf(path, sizeof path, "/proc/self/fdinfo/%d", ep);
    CHECK(slurp(path, info, sizeof info) > 0);
    char want[80];
    snprintf(want, sizeof want, "tfd: %8d events: %8x data: %16llx\n", d, 0x19, 5ull);
    if (!contains(info, want))
        printf("    fdinfo: %s", info);
    CHECK(contains(info, want));
    CHECK(count_lines(info, "tfd:") == 2);

    close(d);
    CHECK(write(p[1], "x", 1) == 1);
    epoll_event ev[4];
    CHECK(epoll_wait(ep, ev, 4, 0) == 2);
    close(p[0]);
    CHECK(epoll_wait(ep, ev, 4, 0) == 0);
    CHECK(slurp(path, info, sizeof info) > 0 && count_lines(info, "tfd:") == 0);

    // Closing the set with items in it, and a set watched by another.
    int q[2];
    CHECK(pipe2(q) == 0);
    int outer = epoll_create1(0), inner = epoll_create1(0);
    CHECK(epoll_ctl(inner, EPOLL_CTL_ADD, q[0], EPOLLIN) == 0);
    CHECK(epoll_ctl(outer, EPOLL_CTL_ADD, inner, EPOLLIN) == 0);
    close(inner);
    CHECK(write(q[1], "x", 1) == 1);
    CHECK(ready_now(outer) == 0);
    close(outer);
    close(q[0]);
    return 0;
}

int test_epoll_nesting()
{
    int p[2];
    CHECK(pipe2(p) == 0);
    int a = epoll_create1(0), b = epoll_create1(0);
    CHECK(epoll_ctl(a, EPOLL_CTL_ADD, b, EPOLLIN) == 0);
    CHECK(epoll_ctl(b, EPOLL_CTL_ADD, a, EPOLLIN) == -ELOOP);
    CHECK(epoll_ctl(b, EPOLL_CTL_ADD, p[0], EPOLLIN) == 0);
    // Readiness travels up: the outer set sees the inner one readable.
    CHECK(ready_now(a) == 0);
    CHECK(write(p[1], "x", 1) == 1);
    CHECK(ready_now(a) == EPOLLIN);
    pollfd pf = {a, (short)EPOLLIN, 0};
    CHECK(sys(NR_POLL, (long)&pf, 1, 0) == 1 && pf.revents == EPOLLIN);

    // A blocked wait on the outer set wakes on a write into the inner
    // set's pipe.
    char c;
    CHECK(read(p[0], &c, 1) == 1);
    pid_t child = fork();
    if (child == 0) {
        nap(50);
        exit_(write(p[1], "y", 1) == 1 ? 0 : 1);
    }
    epoll_event ev[2];
    CHECK(epoll_wait(a, ev, 2, 5000) == 1 && ev[0].events == EPOLLIN);
    int st;
    CHECK(waitpid(child, &st, 0) == child && st == 0);

    // Chains: a set heading five nested sets can be added to another, one
    // heading six cannot.
    int chain[7];
    for (int k = 0; k < 7; k++)
        chain[k] = epoll_create1(0);
    for (int k = 1; k < 5; k++)
        CHECK(epoll_ctl(chain[k], EPOLL_CTL_ADD, chain[k + 1], EPOLLIN) == 0);
    int top = epoll_create1(0);
    CHECK(epoll_ctl(top, EPOLL_CTL_ADD, chain[1], EPOLLIN) == 0);
    CHECK(epoll_ctl(chain[0], EPOLL_CTL_ADD, chain[1], EPOLLIN) == 0);
    int top2 = epoll_create1(0);
    CHECK(epoll_ctl(top2, EPOLL_CTL_ADD, chain[0], EPOLLIN) == -ELOOP);
    return 0;
}

// The same readiness through select, poll and epoll for each kind of file.
int check_kinds(int rfd, int wfd_ready, const char* what)
{
    (void)what;
    int ep = epoll_create1(0);
    if (epoll_ctl(ep, EPOLL_CTL_ADD, rfd, EPOLLIN) != 0)
        return 1;
    pollfd pf = {rfd, (short)EPOLLIN, 0};
    unsigned long set[1];
    long tv[2] = {0, 0};
    set[0] = 1ul << rfd;
    bool sel = sys(NR_SELECT, rfd + 1, (long)set, 0, 0, (long)tv) == 1 && set[0] == 1ul << rfd;
    bool pol = sys(NR_POLL, (long)&pf, 1, 0) == 1 && (pf.revents & EPOLLIN);
    bool epo = ready_now(ep) & EPOLLIN;
    close(ep);
    if (sel != (wfd_ready != 0) || pol != (wfd_ready != 0) || epo != (wfd_ready != 0)) {
        printf("    %s: select %d poll %d epoll %d, want %d\n", what, sel, pol, epo, wfd_ready);
        return 1;
    }
    return 0;
}

struct nlmsg {
    u32 len;
    unsigned short type, flags;
    u32 seq, pid;
    unsigned char family, pad[3];
};

int test_kinds()
{
    int p[2];
    CHECK(pipe2(p) == 0);
    CHECK(check_kinds(p[0], 0, "pipe") == 0);
    CHECK(write(p[1], "x", 1) == 1);
    CHECK(check_kinds(p[0], 1, "pipe") == 0);

    int efd = sys(NR_EVENTFD2, 0, 0);
    CHECK(check_kinds(efd, 0, "eventfd") == 0);
    u64 one = 1;
    CHECK(write(efd, &one, 8) == 8);
    CHECK(check_kinds(efd, 1, "eventfd") == 0);

    // A terminal: the slave reads a line once the master has written it.
    int m = open("/dev/ptmx", O_RDWR | O_NOCTTY);
    CHECK(m >= 0);
    int zero = 0, idx;
    CHECK(sys(NR_IOCTL, m, 0x80045431 /* TIOCSPTLCK */, (long)&zero) == 0);
    CHECK(sys(NR_IOCTL, m, 0x40045430 /* TIOCGPTN */, (long)&idx) == 0);
    char path[24];
    snprintf(path, sizeof path, "/dev/pts/%d", idx);
    int s = open(path, O_RDWR | O_NOCTTY);
    CHECK(s >= 0);
    CHECK(check_kinds(s, 0, "pty slave") == 0);
    CHECK(check_kinds(m, 0, "pty master") == 0);
    CHECK(write(m, "hi\n", 3) == 3);
    nap(20);
    CHECK(check_kinds(s, 1, "pty slave") == 0);
    // The slave echoes what it read back to the master.
    CHECK(check_kinds(m, 1, "pty master") == 0);

    // A socket: a routing request's answer makes it readable.
    int nl = sys(NR_SOCKET, 16 /* AF_NETLINK */, 3 /* SOCK_RAW */, 0);
    CHECK(nl >= 0);
    CHECK(check_kinds(nl, 0, "netlink") == 0);
    nlmsg req = {sizeof(nlmsg), 18 /* RTM_GETLINK */, 0x301 /* request, dump */, 1, 0, 0, {}};
    long kernel_addr[3] = {16, 0, 0};
    CHECK(sys(NR_SENDTO, nl, (long)&req, sizeof req, 0, (long)kernel_addr, 12) == sizeof req);
    CHECK(check_kinds(nl, 1, "netlink") == 0);
    return 0;
}

volatile int usr1_seen;
void on_usr1(int) { usr1_seen = usr1_seen + 1; }

// A temporary mask lets a signal in during the wait only, and stays until
// the handler has run.
int test_epoll_pwait()
{
    int p[2];
    CHECK(pipe2(p) == 0);
    int ep = epoll_create1(0);
    CHECK(epoll_ctl(ep, EPOLL_CTL_ADD, p[0], EPOLLIN) == 0);
    k_sigaction sa = {};
    sa.sa_handler = (void*)on_usr1;
    CHECK(sigaction(SIGUSR1, &sa, nullptr) == 0);
    sigset_t blocked, open, now;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigemptyset(&open);
    CHECK(sigprocmask(SIG_SETMASK, &blocked, nullptr) == 0);

    epoll_event ev[2];
    CHECK(sys(NR_EPOLL_PWAIT, ep, (long)ev, 2, 0, (long)&open, 8) == -EINVAL);
    pid_t parent = getpid();
    pid_t child = fork();
    if (child == 0) {
        nap(50);
        exit_(kill(parent, SIGUSR1));
    }
    CHECK(sys(NR_EPOLL_PWAIT, ep, (long)ev, 2, 5000, (long)&open, sizeof(sigset_t)) == -EINTR);
    CHECK(usr1_seen == 1);
    CHECK(sigprocmask(SIG_SETMASK, nullptr, &now) == 0 && sigismember(&now, SIGUSR1));
    int st;
    CHECK(waitpid(child, &st, 0) == child && st == 0);

    // With the signal left blocked, the wait runs to its event.
    child = fork();
    if (child == 0) {
        kill(parent, SIGUSR1);
        nap(50);
        exit_(write(p[1], "x", 1) == 1 ? 0 : 1);
    }
    CHECK(sys(NR_EPOLL_PWAIT, ep, (long)ev, 2, 5000, (long)&blocked, sizeof(sigset_t)) == 1);
    CHECK(waitpid(child, &st, 0) == child && st == 0);
    CHECK(usr1_seen == 1);
    return 0;
}

// The watch limit counts the watches of the user who created each set.
int test_epoll_limit()
{
    int fd = open("/proc/sys/fs/epoll/max_user_watches", O_WRONLY);
    CHECK(fd >= 0 && write(fd, "3\n", 2) == 2);
    close(fd);
    int p[2], q[2];
    CHECK(pipe2(p) == 0 && pipe2(q) == 0);
    int roots = epoll_create1(0);
    CHECK(sys(NR_SETUID, 1000) == 0);
    int mine = epoll_create1(0);
    CHECK(epoll_ctl(mine, EPOLL_CTL_ADD, p[0], EPOLLIN) == 0);
    CHECK(epoll_ctl(mine, EPOLL_CTL_ADD, p[1], EPOLLOUT) == 0);
    CHECK(epoll_ctl(mine, EPOLL_CTL_ADD, q[0], EPOLLIN) == 0);
    CHECK(epoll_ctl(mine, EPOLL_CTL_ADD, q[1], EPOLLOUT) == -ENOSPC);
    CHECK(epoll_ctl(roots, EPOLL_CTL_ADD, q[1], EPOLLOUT) == 0);
    // A removed watch gives its place back.
    CHECK(epoll_ctl(mine, EPOLL_CTL_DEL, p[1], 0) == 0);
    CHECK(epoll_ctl(mine, EPOLL_CTL_ADD, q[1], EPOLLOUT) == 0);
    return 0;
}

int test_epoll_limit_other_user()
{
    // The previous case left the limit at 3 for everyone, but its user's
    // watches are not root's.
    int p[2];
    CHECK(pipe2(p) == 0);
    int ep = epoll_create1(0);
    CHECK(epoll_ctl(ep, EPOLL_CTL_ADD, p[0], EPOLLIN) == 0);
    CHECK(epoll_ctl(ep, EPOLL_CTL_ADD, p[1], EPOLLOUT) == 0);
    int fd = open("/proc/sys/fs/epoll/max_user_watches", O_WRONLY);
    CHECK(fd >= 0 && write(fd, "100000\n", 7) == 7);
    CHECK(write(fd, "-1\n", 3) == 3);
    close(fd);
    char now[32];
    CHECK(slurp("/proc/sys/fs/epoll/max_user_watches", now, sizeof now) > 0 && !strcmp(now, "100000\n"));
    return 0;
}


// Signal descriptors.
constexpr long NR_SIGNALFD = 4317, NR_SIGNALFD4 = 4324, NR_RT_SIGQUEUEINFO = 4198;
constexpr int EAGAIN = 11, SFD_NONBLOCK = 0x80;

struct signalfd_siginfo {
    u32 ssi_signo;
    int ssi_errno, ssi_code;
    u32 ssi_pid, ssi_uid;
    int ssi_fd;
    u32 ssi_tid, ssi_band, ssi_overrun, ssi_trapno;
    int ssi_status, ssi_int;
    u64 ssi_ptr, ssi_utime, ssi_stime, ssi_addr;
    unsigned short ssi_addr_lsb;
    unsigned char pad[46];
};
static_assert(sizeof(signalfd_siginfo) == 128);

int signalfd(int fd, const sigset_t* mask, int flags) { return sys(NR_SIGNALFD4, fd, (long)mask, 16, flags); }
sigset_t set_of(int a, int b = 0, int c = 0)
{
    sigset_t s;
    sigemptyset(&s);
    const int sigs[] = {a, b, c};
    for (int sig : sigs)
        if (sig)
            sigaddset(&s, sig);
    return s;
}

int test_signalfd_read()
{
    sigset_t both = set_of(SIGUSR1, SIGUSR2, SIGKILL);
    CHECK(sigprocmask(SIG_BLOCK, &both, nullptr) == 0);
    CHECK(sys(NR_SIGNALFD4, -1, (long)&both, 8, 0) == -EINVAL);
    CHECK(signalfd(-1, &both, 1) == -EINVAL);
    CHECK(signalfd(-1, (const sigset_t*)0x10, 0) == -EINVAL);
    int sfd = signalfd(-1, &both, SFD_NONBLOCK);
    CHECK(sfd >= 0);

    signalfd_siginfo rec[3];
    CHECK(read(sfd, rec, 64) == -EINVAL);
    CHECK(read(sfd, rec, sizeof rec) == -EAGAIN);
    int ep = epoll_create1(0);
    CHECK(epoll_ctl(ep, EPOLL_CTL_ADD, sfd, EPOLLIN) == 0);
    CHECK(ready_now(ep) == 0);
    CHECK(kill(getpid(), SIGUSR1) == 0 && kill(getpid(), SIGUSR2) == 0);
    CHECK(ready_now(ep) == EPOLLIN);
    CHECK(read(sfd, rec, 256) == 256);
    CHECK(rec[0].ssi_signo == (u32)SIGUSR1 && rec[1].ssi_signo == (u32)SIGUSR2);
    CHECK(rec[0].ssi_code == 0 && rec[0].ssi_pid == (u32)getpid() && rec[0].ssi_uid == 0);
    CHECK(rec[0].ssi_ptr == 0 && rec[0].pad[45] == 0);
    CHECK(ready_now(ep) == 0);

    // A queued value comes through both views, the code sign-extended.
    int info[32] = {SIGUSR2, -1 /* SI_QUEUE */, 0, getpid(), 0, 0x1234};
    CHECK(sys(NR_RT_SIGQUEUEINFO, getpid(), SIGUSR2, (long)info) == 0);
    CHECK(read(sfd, rec, sizeof rec) == 128);
    CHECK(rec[0].ssi_signo == (u32)SIGUSR2 && rec[0].ssi_code == -1 && rec[0].ssi_int == 0x1234);
    CHECK(rec[0].ssi_ptr == 0x1234 && rec[0].ssi_pid == (u32)getpid());

    // A new set for the same descriptor; SIGKILL is never part of one.
    sigset_t usr2 = set_of(SIGUSR2);
    CHECK(signalfd(sfd, &usr2, 0) == sfd);
    CHECK(kill(getpid(), SIGUSR1) == 0);
    CHECK(read(sfd, rec, sizeof rec) == -EAGAIN);
    CHECK(sys(NR_SIGNALFD, sfd, (long)&both, 16) == sfd);
    CHECK(read(sfd, rec, sizeof rec) == 128 && rec[0].ssi_signo == (u32)SIGUSR1);
    char path[48], info_text[256];
    snprintf(path, sizeof path, "/proc/self/fdinfo/%d", sfd);
    CHECK(slurp(path, info_text, sizeof info_text) > 0);
    if (!contains(info_text, "sigmask:\t00000000000000000000000000018000\n"))
        printf("    fdinfo: %s", info_text);
    CHECK(contains(info_text, "sigmask:\t00000000000000000000000000018000\n"));

    int p[2];
    CHECK(pipe2(p) == 0);
    CHECK(signalfd(p[0], &both, 0) == -EINVAL);
    CHECK(signalfd(99, &both, 0) == -EBADF);
    return 0;
}

// The signals read are the reader's: a child reading a shared descriptor
// gets its own; a blocked reader wakes when one arrives.
int test_signalfd_tasks()
{
    sigset_t usr1 = set_of(SIGUSR1);
    CHECK(sigprocmask(SIG_BLOCK, &usr1, nullptr) == 0);
    int sfd = signalfd(-1, &usr1, 0);
    CHECK(sfd >= 0);
    pid_t parent = getpid();
    pid_t child = fork();
    if (child == 0) {
        signalfd_siginfo r;
        kill(getpid(), SIGUSR1);
        int n = read(sfd, &r, sizeof r);
        exit_(n == 128 && r.ssi_pid == (u32)getpid() ? 0 : 1);
    }
    int st;
    CHECK(waitpid(child, &st, 0) == child && st == 0);
    sigset_t pending;
    CHECK(sigpending(&pending) == 0 && !sigismember(&pending, SIGUSR1));

    child = fork();
    if (child == 0) {
        nap(50);
        exit_(kill(parent, SIGUSR1));
    }
    signalfd_siginfo r;
    CHECK(read(sfd, &r, sizeof r) == 128 && r.ssi_signo == (u32)SIGUSR1 && r.ssi_pid == (u32)child);
    CHECK(waitpid(child, &st, 0) == child && st == 0);
    return 0;
}

// Timer descriptors.
constexpr long NR_TIMERFD_CREATE = 4321, NR_TIMERFD_GETTIME = 4322, NR_TIMERFD_SETTIME = 4323,
               NR_CLOCK_SETTIME = 4262, NR_CLOCK_GETTIME = 4263;
constexpr int ECANCELED = 158, TFD_NONBLOCK = 0x80;

struct itimerspec {
    long int_sec, int_nsec, val_sec, val_nsec;
};

int timerfd_settime(int fd, int flags, long val_ms, long int_ms, itimerspec* old = nullptr)
{
    itimerspec t = {int_ms / 1000, (int_ms % 1000) * 1000000, val_ms / 1000, (val_ms % 1000) * 1000000};
    return sys(NR_TIMERFD_SETTIME, fd, flags, (long)&t, (long)old);
}
u64 ticks;
int take_ticks(int fd) { return read(fd, &ticks, sizeof ticks); }
long ms_of(long sec, long nsec) { return sec * 1000 + nsec / 1000000; }

int test_timerfd_counts()
{
    CHECK(sys(NR_TIMERFD_CREATE, 2, 0) == -EINVAL);
    CHECK(sys(NR_TIMERFD_CREATE, 1, 1) == -EINVAL);
    int fd = sys(NR_TIMERFD_CREATE, 1, TFD_NONBLOCK);
    CHECK(fd >= 0);
    CHECK(read(fd, &ticks, 4) == -EINVAL);
    CHECK(take_ticks(fd) == -EAGAIN);
    CHECK(timerfd_settime(fd, 4, 100, 0) == -EINVAL);
    itimerspec bad = {0, 0, 0, 1000000000};
    CHECK(sys(NR_TIMERFD_SETTIME, fd, 0, (long)&bad, 0) == -EINVAL);
    CHECK(sys(NR_TIMERFD_SETTIME, fd, 0, 8, 0) == -EFAULT);
    int p[2];
    CHECK(pipe2(p) == 0);
    CHECK(timerfd_settime(p[0], 0, 100, 0) == -EINVAL);
    CHECK(timerfd_settime(99, 0, 100, 0) == -EBADF);

    // One-shot: one expiry however late the read.
    CHECK(timerfd_settime(fd, 0, 100, 0) == 0);
    nap(250);
    CHECK(take_ticks(fd) == 8 && ticks == 1);
    CHECK(take_ticks(fd) == -EAGAIN);

    // Periodic: the missed periods are counted and the timer goes on.
    CHECK(timerfd_settime(fd, 0, 100, 100) == 0);
    nap(350);
    CHECK(take_ticks(fd) == 8 && ticks == 3);
    itimerspec cur;
    CHECK(sys(NR_TIMERFD_GETTIME, fd, (long)&cur) == 0);
    CHECK(ms_of(cur.int_sec, cur.int_nsec) == 100 && ms_of(cur.val_sec, cur.val_nsec) <= 100);
    nap(120);
    CHECK(take_ticks(fd) == 8 && ticks == 1);

    // Disarming hands back the remaining time and the interval.
    CHECK(timerfd_settime(fd, 0, 10000, 5000) == 0);
    itimerspec old;
    CHECK(timerfd_settime(fd, 0, 0, 0, &old) == 0);
    CHECK(ms_of(old.int_sec, old.int_nsec) == 5000);
    CHECK(ms_of(old.val_sec, old.val_nsec) > 9000 && ms_of(old.val_sec, old.val_nsec) <= 10000);
    CHECK(sys(NR_TIMERFD_GETTIME, fd, (long)&cur) == 0 && cur.val_sec == 0 && cur.val_nsec == 0);
    nap(50);
    CHECK(take_ticks(fd) == -EAGAIN);
    return 0;
}

int test_timerfd_wait()
{
    // A blocking read and an epoll wait both wake on the expiry.
    int fd = sys(NR_TIMERFD_CREATE, 0, 0);
    CHECK(fd >= 0);
    CHECK(timerfd_settime(fd, 0, 60, 0) == 0);
    CHECK(take_ticks(fd) == 8 && ticks == 1);
    int ep = epoll_create1(0);
    CHECK(epoll_ctl(ep, EPOLL_CTL_ADD, fd, EPOLLIN) == 0);
    CHECK(timerfd_settime(fd, 0, 60, 0) == 0);
    epoll_event ev[1];
    CHECK(epoll_wait(ep, ev, 1, 0) == 0);
    CHECK(epoll_wait(ep, ev, 1, 5000) == 1 && ev[0].events == EPOLLIN);
    CHECK(take_ticks(fd) == 8 && ticks == 1);

    // An absolute real-time timer that asked for it is cancelled by a
    // setting of the clock; its count is cleared.
    long now[2];
    CHECK(sys(NR_CLOCK_GETTIME, 0, (long)now) == 0);
    itimerspec far = {0, 0, now[0] + 3600, 0};
    int rt = sys(NR_TIMERFD_CREATE, 0, TFD_NONBLOCK);
    CHECK(sys(NR_TIMERFD_SETTIME, rt, 3, (long)&far, 0) == 0);
    int plain = sys(NR_TIMERFD_CREATE, 0, TFD_NONBLOCK);
    CHECK(sys(NR_TIMERFD_SETTIME, plain, 1, (long)&far, 0) == 0);
    CHECK(take_ticks(rt) == -EAGAIN);
    now[0] += 10;
    CHECK(sys(NR_CLOCK_SETTIME, 0, (long)now) == 0);
    CHECK(take_ticks(rt) == -ECANCELED);
    CHECK(take_ticks(rt) == -EAGAIN);
    CHECK(take_ticks(plain) == -EAGAIN);
    return 0;
}


// File events.
constexpr long NR_INOTIFY_INIT = 4284, NR_INOTIFY_ADD_WATCH = 4285, NR_INOTIFY_RM_WATCH = 4286,
               NR_INOTIFY_INIT1 = 4329, NR_MKDIR = 4039, NR_UNLINK = 4010, NR_RENAME = 4038;
constexpr int ENOTDIR = 20, EMFILE = 24;
constexpr unsigned IN_ACCESS = 0x1, IN_MODIFY = 0x2, IN_ATTRIB = 0x4, IN_CLOSE_WRITE = 0x8, IN_OPEN = 0x20,
                   IN_MOVED_FROM = 0x40, IN_MOVED_TO = 0x80, IN_CREATE = 0x100, IN_DELETE = 0x200,
                   IN_DELETE_SELF = 0x400, IN_Q_OVERFLOW = 0x4000, IN_IGNORED = 0x8000, IN_ONLYDIR = 0x01000000,
                   IN_MASK_ADD = 0x20000000, IN_ONESHOT = 0x80000000u, IN_ALL_EVENTS = 0xfff;
constexpr unsigned FIONREAD = 0x467f;

struct inotify_event {
    int wd;
    u32 mask, cookie, len;
    char name[];
};

int add_watch(int fd, const char* path, unsigned mask) { return sys(NR_INOTIFY_ADD_WATCH, fd, (long)path, mask); }

// The records of one non-blocking read, laid out for checking.
struct records {
    char buf[1024];
    int n = 0, bytes = 0;
    inotify_event* at[32];
    int fill(int fd)
    {
        bytes = read(fd, buf, sizeof buf);
        n = 0;
        for (int off = 0; bytes > 0 && off < bytes && n < 32;) {
            at[n] = (inotify_event*)(buf + off);
            off += 16 + at[n++]->len;
        }
        return bytes;
    }
    bool is(int k, int wd, unsigned mask, const char* name = nullptr) const
    {
        if (k >= n || at[k]->wd != wd || at[k]->mask != mask)
            return false;
        return name ? at[k]->len && !strcmp(at[k]->name, name) : at[k]->len == 0;
    }
    void show() const
    {
        for (int k = 0; k < n; k++)
            printf("    [%d] wd %d mask %x cookie %u len %u %s\n", k, at[k]->wd, at[k]->mask, at[k]->cookie,
                   at[k]->len, at[k]->len ? at[k]->name : "");
    }
};

int touch(const char* path)
{
    int fd = open(path, O_WRONLY | O_CREAT, 0644);
    if (fd >= 0)
        close(fd);
    return fd;
}

int test_inotify_records()
{
    CHECK(sys(NR_INOTIFY_INIT1, 1) == -EINVAL);
    int in = sys(NR_INOTIFY_INIT1, 0x80 /* IN_NONBLOCK */);
    CHECK(in >= 0);
    CHECK(sys(NR_MKDIR, (long)"/tmp/w", 0755) == 0);
    CHECK(add_watch(in, "/tmp/w", 0) == -EINVAL);
    CHECK(add_watch(in, "/tmp/nothere", IN_CREATE) == -ENOENT);
    CHECK(add_watch(99, "/tmp/w", IN_CREATE) == -EBADF);
    int p[2];
    CHECK(pipe2(p) == 0);
    CHECK(add_watch(p[0], "/tmp/w", IN_CREATE) == -EINVAL);
    CHECK(touch("/tmp/w/plain") >= 0);
    CHECK(add_watch(in, "/tmp/w/plain", IN_CREATE | IN_ONLYDIR) == -ENOTDIR);
    CHECK(sys(NR_INOTIFY_RM_WATCH, in, 77) == -EINVAL);

    int wd = add_watch(in, "/tmp/w", IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE);
    CHECK(wd >= 1);
    records r;
    CHECK(r.fill(in) == -EAGAIN);

    // Name fields: the name and at least one NUL, in steps of 16.
    CHECK(touch("/tmp/w/ab") >= 0);
    CHECK(touch("/tmp/w/abcdefghijklmno") >= 0);
    CHECK(touch("/tmp/w/abcdefghijklmnop") >= 0);
    int queued = 0;
    CHECK(sys(NR_IOCTL, in, FIONREAD, (long)&queued) == 0);
    CHECK(queued == 6 * 16 + 4 * 16 + 2 * 32);
    char small[16];
    CHECK(read(in, small, 15) == -EINVAL);
    // A buffer the size of the first record takes that record only.
    CHECK(read(in, r.buf, 32) == 32);
    inotify_event* first = (inotify_event*)r.buf;
    CHECK(first->wd == wd && first->mask == IN_CREATE && first->len == 16 && !strcmp(first->name, "ab"));
    CHECK(first->cookie == 0 && !memcmp(first->name, "ab\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16));
    CHECK(r.fill(in) == 3 * 32 + 2 * 48);
    if (!(r.n == 5 && r.is(0, wd, IN_CLOSE_WRITE, "ab") && r.is(1, wd, IN_CREATE, "abcdefghijklmno") &&
          r.at[1]->len == 16 && r.is(3, wd, IN_CREATE, "abcdefghijklmnop") && r.at[3]->len == 32))
        r.show();
    CHECK(r.n == 5 && r.is(0, wd, IN_CLOSE_WRITE, "ab") && r.is(1, wd, IN_CREATE, "abcdefghijklmno"));
    CHECK(r.at[1]->len == 16 && r.is(3, wd, IN_CREATE, "abcdefghijklmnop") && r.at[3]->len == 32);

    // Equal consecutive modifications read as one record.
    int fd = open("/tmp/w/ab", O_WRONLY);
    CHECK(write(fd, "x", 1) == 1 && write(fd, "y", 1) == 1 && write(fd, "z", 1) == 1);
    CHECK(r.fill(in) > 0);
    if (!(r.n == 1 && r.is(0, wd, IN_MODIFY, "ab")))
        r.show();
    CHECK(r.n == 1 && r.is(0, wd, IN_MODIFY, "ab"));
    close(fd);

    // Removing the watch queues its last record.
    CHECK(r.fill(in) > 0);
    CHECK(sys(NR_INOTIFY_RM_WATCH, in, wd) == 0);
    CHECK(r.fill(in) == 16 && r.is(0, wd, IN_IGNORED));
    CHECK(sys(NR_INOTIFY_RM_WATCH, in, wd) == -EINVAL);
    CHECK(touch("/tmp/w/later") >= 0);
    CHECK(r.fill(in) == -EAGAIN);

    char link[64];
    char path[48];
    snprintf(path, sizeof path, "/proc/self/fd/%d", in);
    int n = sys(4085, (long)path, (long)link, sizeof link - 1);
    CHECK(n > 0);
    link[n] = 0;
    CHECK(!strcmp(link, "anon_inode:inotify"));
    return 0;
}

int test_inotify_watches()
{
    int in = sys(NR_INOTIFY_INIT);
    CHECK(in >= 0);
    CHECK(sys(4055 /* fcntl */, in, 4 /* F_SETFL */, 0x80) == 0);
    CHECK(sys(NR_MKDIR, (long)"/tmp/v", 0755) == 0);
    CHECK(touch("/tmp/v/f") >= 0);

    // One watch per inode: the same descriptor, the mask replaced or added
    // to.
    int wd = add_watch(in, "/tmp/v/f", IN_ACCESS);
    CHECK(wd > 0 && add_watch(in, "/tmp/v/f", IN_OPEN) == wd);
    char path[48], info[512];
    snprintf(path, sizeof path, "/proc/self/fdinfo/%d", in);
    CHECK(slurp(path, info, sizeof info) > 0 && contains(info, "mask:800a020 ignored_mask:0 \n"));
    CHECK(add_watch(in, "/tmp/v/f", IN_ATTRIB | IN_MASK_ADD) == wd);
    CHECK(slurp(path, info, sizeof info) > 0 && contains(info, "mask:800a024 ignored_mask:0 \n"));
    CHECK(add_watch(in, "/tmp/v/f", IN_ALL_EVENTS) == wd);

    // The last name of a watched file goes: the link count changes, the
    // file goes, and with it the watch.
    records r;
    CHECK(sys(NR_UNLINK, (long)"/tmp/v/f") == 0);
    CHECK(r.fill(in) > 0);
    if (!(r.n == 3 && r.is(0, wd, IN_ATTRIB) && r.is(1, wd, IN_DELETE_SELF) && r.is(2, wd, IN_IGNORED)))
        r.show();
    CHECK(r.n == 3 && r.is(0, wd, IN_ATTRIB) && r.is(1, wd, IN_DELETE_SELF) && r.is(2, wd, IN_IGNORED));

    // Descriptors only grow; a one-shot watch reports once, then goes.
    CHECK(touch("/tmp/v/g") >= 0);
    int wd2 = add_watch(in, "/tmp/v/g", IN_OPEN | IN_ONESHOT);
    CHECK(wd2 == wd + 1);
    CHECK(touch("/tmp/v/g") >= 0 && touch("/tmp/v/g") >= 0);
    CHECK(r.fill(in) > 0);
    if (!(r.n == 2 && r.is(0, wd2, IN_OPEN) && r.is(1, wd2, IN_IGNORED)))
        r.show();
    CHECK(r.n == 2 && r.is(0, wd2, IN_OPEN) && r.is(1, wd2, IN_IGNORED));

    // A rename: both halves carry the same cookie.
    int dwd = add_watch(in, "/tmp/v", IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE);
    CHECK(sys(NR_RENAME, (long)"/tmp/v/g", (long)"/tmp/v/h") == 0);
    CHECK(sys(NR_UNLINK, (long)"/tmp/v/h") == 0);
    CHECK(r.fill(in) > 0);
    if (!(r.n == 3 && r.is(0, dwd, IN_MOVED_FROM, "g") && r.is(1, dwd, IN_MOVED_TO, "h") &&
          r.at[0]->cookie == r.at[1]->cookie && r.at[0]->cookie != 0 && r.is(2, dwd, IN_DELETE, "h")))
        r.show();
    CHECK(r.n == 3 && r.is(0, dwd, IN_MOVED_FROM, "g") && r.is(1, dwd, IN_MOVED_TO, "h"));
    CHECK(r.at[0]->cookie == r.at[1]->cookie && r.at[0]->cookie != 0 && r.is(2, dwd, IN_DELETE, "h"));

    // A blocked reader, poll and epoll wake on an event.
    CHECK(sys(4055, in, 4, 0) == 0);
    int ep = epoll_create1(0);
    CHECK(epoll_ctl(ep, EPOLL_CTL_ADD, in, EPOLLIN) == 0 && ready_now(ep) == 0);
    pid_t child = fork();
    if (child == 0) {
        nap(50);
        exit_(touch("/tmp/v/late") >= 0 ? 0 : 1);
    }
    int dwd2 = add_watch(in, "/tmp/v", IN_CREATE);
    CHECK(dwd2 == dwd);
    CHECK(r.fill(in) == 32 && r.is(0, dwd, IN_CREATE, "late"));
    int st;
    CHECK(waitpid(child, &st, 0) == child && st == 0);
    CHECK(ready_now(ep) == 0);
    CHECK(touch("/tmp/v/later") >= 0);
    CHECK(ready_now(ep) == EPOLLIN);

    // An unmount tells every watch on the filesystem and removes it.
    int un = sys(NR_INOTIFY_INIT1, 0x80);
    CHECK(sys(NR_MKDIR, (long)"/tmp/m", 0755) == 0);
    CHECK(sys(nr::mount, (long)"none", (long)"/tmp/m", (long)"ramfs", 0, 0) == 0);
    CHECK(touch("/tmp/m/x") >= 0);
    int xwd = add_watch(un, "/tmp/m/x", IN_OPEN);
    CHECK(xwd > 0);
    CHECK(sys(4052 /* umount2 */, (long)"/tmp/m", 0) == 0);
    CHECK(r.fill(un) > 0);
    if (!(r.n == 2 && r.is(0, xwd, 0x2000 /* IN_UNMOUNT */) && r.is(1, xwd, IN_IGNORED)))
        r.show();
    CHECK(r.n == 2 && r.is(0, xwd, 0x2000) && r.is(1, xwd, IN_IGNORED));
    return 0;
}

int write_sysctl(const char* path, const char* value)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return fd;
    int n = write(fd, value, strlen(value));
    close(fd);
    return n;
}

int test_inotify_limits()
{
    // The queue: at its limit one overflow record stands for every lost
    // event.
    CHECK(write_sysctl("/proc/sys/fs/inotify/max_queued_events", "2\n") == 2);
    int in = sys(NR_INOTIFY_INIT1, 0x80);
    CHECK(write_sysctl("/proc/sys/fs/inotify/max_queued_events", "16384\n") == 6);
    CHECK(sys(NR_MKDIR, (long)"/tmp/q", 0755) == 0);
    int wd = add_watch(in, "/tmp/q", IN_CREATE);
    const char* names[] = {"/tmp/q/1", "/tmp/q/2", "/tmp/q/3", "/tmp/q/4"};
    for (const char* name : names)
        CHECK(touch(name) >= 0);
    records r;
    CHECK(r.fill(in) > 0);
    if (!(r.n == 3 && r.is(0, wd, IN_CREATE, "1") && r.is(1, wd, IN_CREATE, "2") && r.is(2, -1, IN_Q_OVERFLOW)))
        r.show();
    CHECK(r.n == 3 && r.is(0, wd, IN_CREATE, "1") && r.is(1, wd, IN_CREATE, "2") && r.is(2, -1, IN_Q_OVERFLOW));

    // Per-user counts of descriptors and watches.
    CHECK(write_sysctl("/proc/sys/fs/inotify/max_user_instances", "2\n") == 2);
    CHECK(write_sysctl("/proc/sys/fs/inotify/max_user_watches", "2\n") == 2);
    CHECK(sys(NR_SETUID, 1001) == 0);
    int a = sys(NR_INOTIFY_INIT), b = sys(NR_INOTIFY_INIT);
    CHECK(a >= 0 && b >= 0 && sys(NR_INOTIFY_INIT) == -EMFILE);
    close(b);
    CHECK(add_watch(a, "/tmp", IN_CREATE) > 0 && add_watch(a, "/tmp/q", IN_CREATE) > 0);
    CHECK(add_watch(a, "/", IN_CREATE) == -ENOSPC);
    return 0;
}


// Directory notification, with the signals read back through a signal
// descriptor.
constexpr int F_SETOWN = 24, F_SETSIG = 10, F_NOTIFY = 1026, DN_CREATE = 4, DN_DELETE = 8,
              DN_MULTISHOT = 0x80000000, SIGNOTE = 40;
constexpr int O_DIRECTORY = 0x10000;

int fcntl(int fd, int cmd, long arg) { return sys(4055, fd, cmd, arg); }
// The descriptor carried by the next pending note, 0 when none is pending.
int next_note(int sfd)
{
    signalfd_siginfo r;
    int n = read(sfd, &r, sizeof r);
    if (n == -EAGAIN)
        return 0;
    if (n != 128 || r.ssi_signo != (u32)SIGNOTE || r.ssi_code != 3 /* POLL_MSG */)
        return -1000;
    return r.ssi_fd;
}

int test_dnotify()
{
    sigset_t note = set_of(SIGNOTE);
    CHECK(sigprocmask(SIG_BLOCK, &note, nullptr) == 0);
    int sfd = signalfd(-1, &note, SFD_NONBLOCK);
    CHECK(sys(NR_MKDIR, (long)"/tmp/dn", 0755) == 0);
    CHECK(touch("/tmp/dn/file") >= 0);
    int file = open("/tmp/dn/file", O_RDONLY);
    CHECK(fcntl(file, F_NOTIFY, DN_CREATE) == -ENOTDIR && fcntl(file, F_NOTIFY, 0) == 0);

    int dir = open("/tmp/dn", O_RDONLY | O_DIRECTORY);
    CHECK(dir >= 0 && fcntl(dir, F_SETSIG, SIGNOTE) == 0);
    CHECK(fcntl(dir, F_NOTIFY, DN_CREATE) == 0);
    CHECK(next_note(sfd) == 0);
    CHECK(touch("/tmp/dn/a") >= 0);
    CHECK(next_note(sfd) == dir);
    // Without multi-shot the watch is spent.
    CHECK(touch("/tmp/dn/b") >= 0);
    CHECK(next_note(sfd) == 0);

    // A second request through another descriptor of the same file adds
    // to the first and reports the newer descriptor.
    int again = dup(dir);
    CHECK(fcntl(dir, F_NOTIFY, DN_CREATE | DN_MULTISHOT) == 0);
    CHECK(fcntl(again, F_NOTIFY, DN_DELETE | DN_MULTISHOT) == 0);
    CHECK(sys(NR_UNLINK, (long)"/tmp/dn/a") == 0);
    CHECK(next_note(sfd) == again);
    // Multi-shot: each creation notes again (real-time notes queue).
    CHECK(touch("/tmp/dn/c") >= 0 && touch("/tmp/dn/d") >= 0);
    CHECK(next_note(sfd) == again && next_note(sfd) == again && next_note(sfd) == 0);
    // Closing any descriptor of the file removes the watch.
    close(again);
    CHECK(touch("/tmp/dn/e") >= 0);
    CHECK(next_note(sfd) == 0);

    // An owner set before the first request keeps the notes.
    CHECK(fcntl(dir, F_SETOWN, getpid()) == 0);
    pid_t child = fork();
    if (child == 0)
        exit_(fcntl(dir, F_NOTIFY, DN_CREATE) == 0 && touch("/tmp/dn/f") >= 0 ? 0 : 1);
    int st;
    CHECK(waitpid(child, &st, 0) == child && st == 0);
    CHECK(next_note(sfd) == dir);

    CHECK(write_sysctl("/proc/sys/fs/dir-notify-enable", "0\n") == 2);
    CHECK(fcntl(dir, F_NOTIFY, 0) == -EINVAL && fcntl(dir, F_NOTIFY, DN_CREATE) == -EINVAL);
    CHECK(write_sysctl("/proc/sys/fs/dir-notify-enable", "1\n") == 2);
    return 0;
}


// Leases: the holder hears of conflicting opens by a signal and gets the
// grace time to give the lease up or downgrade it.
constexpr int F_SETLEASE = 1024, F_GETLEASE = 1025, F_RDLCK = 0, F_WRLCK = 1, F_UNLCK = 2;

// Giving a lease up also resets the file's signal: each new lease sets it.
int take_lease(int fd, int type)
{
    int err = fcntl(fd, F_SETSIG, SIGNOTE);
    return err ? err : fcntl(fd, F_SETLEASE, type);
}

int test_leases()
{
    sigset_t note = set_of(SIGNOTE);
    CHECK(sigprocmask(SIG_BLOCK, &note, nullptr) == 0);
    int sfd = signalfd(-1, &note, 0);
    CHECK(touch("/tmp/leased") >= 0);
    int fd = open("/tmp/leased", O_RDONLY);
    CHECK(fd >= 0 && fcntl(fd, F_SETSIG, SIGNOTE) == 0);

    // Refusals: another open for a write lease, a writer for a read lease,
    // a directory, a file of someone else.
    int other = open("/tmp/leased", O_RDONLY);
    CHECK(fcntl(fd, F_SETLEASE, F_WRLCK) == -EAGAIN);
    close(other);
    int writer = open("/tmp/leased", O_WRONLY);
    CHECK(fcntl(fd, F_SETLEASE, F_RDLCK) == -EAGAIN);
    close(writer);
    int dir = open("/tmp", O_RDONLY | O_DIRECTORY);
    CHECK(fcntl(dir, F_SETLEASE, F_RDLCK) == -EINVAL);
    CHECK(fcntl(fd, F_SETLEASE, 7) == -EINVAL && fcntl(fd, F_SETLEASE, F_UNLCK) == -EAGAIN);
    pid_t child = fork();
    if (child == 0)
        exit_(sys(NR_SETUID, 1000) == 0 && fcntl(fd, F_SETLEASE, F_RDLCK) == -13 ? 0 : 1);
    int st;
    CHECK(waitpid(child, &st, 0) == child && st == 0);

    // This root filesystem pins its dentries, which counts as a second
    // user: write leases are refused on it.
    CHECK(fcntl(fd, F_SETLEASE, F_WRLCK) == -EAGAIN);

    // A reader does not disturb a read lease; a non-blocking writer is
    // refused, the holder hears of it and the lease shows that it is being
    // given up.
    CHECK(take_lease(fd, F_RDLCK) == 0 && fcntl(fd, F_GETLEASE, 0) == F_RDLCK);
    int reader = open("/tmp/leased", O_RDONLY | 0x80);
    CHECK(reader >= 0);
    close(reader);
    CHECK(open("/tmp/leased", O_WRONLY | 0x80) == -EAGAIN);
    signalfd_siginfo r;
    CHECK(read(sfd, &r, sizeof r) == 128 && r.ssi_signo == (u32)SIGNOTE && r.ssi_fd == fd);
    CHECK(fcntl(fd, F_GETLEASE, 0) == F_UNLCK);
    // Asking for a read lease while it is being given up is refused to
    // other files, and the holder may still give it up.
    int fd2 = open("/tmp/leased", O_RDONLY);
    CHECK(fcntl(fd2, F_SETLEASE, F_RDLCK) == -EAGAIN);
    CHECK(fcntl(fd, F_SETLEASE, F_UNLCK) == 0 && fcntl(fd, F_GETLEASE, 0) == F_UNLCK);

    // A writer waits until the holder gives the lease up.
    CHECK(take_lease(fd, F_RDLCK) == 0);
    child = fork();
    if (child == 0) {
        int wfd = open("/tmp/leased", O_WRONLY);
        exit_(wfd >= 0 ? 0 : 1);
    }
    CHECK(read(sfd, &r, sizeof r) == 128 && r.ssi_fd == fd);
    CHECK(fcntl(fd, F_SETLEASE, F_UNLCK) == 0);
    CHECK(waitpid(child, &st, 0) == child && st == 0);

    // A holder that does not answer loses the lease at the deadline.
    CHECK(write_sysctl("/proc/sys/fs/lease-break-time", "1\n") == 2);
    CHECK(take_lease(fd, F_RDLCK) == 0);
    child = fork();
    if (child == 0) {
        int wfd = open("/tmp/leased", O_WRONLY);
        exit_(wfd >= 0 ? 0 : 1);
    }
    CHECK(read(sfd, &r, sizeof r) == 128);
    CHECK(waitpid(child, &st, 0) == child && st == 0);
    CHECK(fcntl(fd, F_GETLEASE, 0) == F_UNLCK);

    // Switched off: no new leases, but an existing one can still go.
    CHECK(take_lease(fd, F_RDLCK) == 0);
    CHECK(write_sysctl("/proc/sys/fs/leases-enable", "0\n") == 2);
    CHECK(fcntl(fd2, F_SETLEASE, F_RDLCK) == -EINVAL);
    CHECK(fcntl(fd, F_SETLEASE, F_UNLCK) == 0);
    CHECK(write_sysctl("/proc/sys/fs/leases-enable", "1\n") == 2);
    return 0;
}

const test_case cases[] = {
    {"epoll_errors", test_epoll_errors},   {"epoll_triggers", test_epoll_triggers},
    {"epoll_close", test_epoll_close},     {"epoll_nesting", test_epoll_nesting},
    {"kinds", test_kinds},                 {"epoll_pwait", test_epoll_pwait},
    {"epoll_limit", test_epoll_limit},     {"epoll_limit_other_user", test_epoll_limit_other_user},
    {"signalfd_read", test_signalfd_read}, {"signalfd_tasks", test_signalfd_tasks},
    {"timerfd_counts", test_timerfd_counts}, {"timerfd_wait", test_timerfd_wait},
    {"inotify_records", test_inotify_records}, {"inotify_watches", test_inotify_watches},
    {"inotify_limits", test_inotify_limits},   {"dnotify", test_dnotify},
    {"leases", test_leases},
};

}  // namespace

int main(int, char**, char**)
{
    sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    sys(nr::mount, (long)"devpts", (long)"/dev/pts", (long)"devpts", 0, 0);
    return run_cases("fdevents", cases);
}
