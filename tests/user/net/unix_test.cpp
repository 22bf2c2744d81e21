// Unix-domain sockets from user space: names, connection set-up and its
// errors, the three socket types, passing descriptors and credentials,
// the in-flight collector (nothing may leak), poll and /proc/net/unix.
#include "../rt/utest.h"

namespace {

using utest::close;

constexpr long NR_SOCKET = 4183, NR_BIND = 4169, NR_CONNECT = 4170, NR_LISTEN = 4174, NR_ACCEPT = 4168,
               NR_GETSOCKNAME = 4172, NR_GETPEERNAME = 4171, NR_SOCKETPAIR = 4184, NR_SENDTO = 4180,
               NR_RECVFROM = 4176, NR_SENDMSG = 4179, NR_RECVMSG = 4177, NR_SHUTDOWN = 4182,
               NR_SETSOCKOPT = 4181, NR_GETSOCKOPT = 4173, NR_POLL = 4188, NR_IOCTL = 4054, NR_PIPE2 = 4328,
               NR_FCNTL = 4055, NR_UNLINK = 4010;
constexpr int EPERM = 1, ENOENT = 2, EBADF = 9, EAGAIN = 11, EINVAL = 22, EPIPE = 32, EMSGSIZE = 97,
              EPROTOTYPE = 98, EOPNOTSUPP = 122, EADDRINUSE = 125, ECONNRESET = 131, EISCONN = 133,
              ENOTCONN = 134, ETOOMANYREFS = 144, ECONNREFUSED = 146, EPROTONOSUPPORT = 120,
              ESOCKTNOSUPPORT = 121;
constexpr int AF_UNIX = 1, SOCK_DGRAM = 1, SOCK_STREAM = 2, SOCK_RAW = 3, SOCK_SEQPACKET = 5;
constexpr int SOL_SOCKET = 0xffff, SO_PASSCRED = 17, SO_PEERCRED = 18, SO_SNDBUF = 0x1001, SO_PEEK_OFF = 42,
              SO_TYPE = 0x1008;
constexpr int SCM_RIGHTS = 1, SCM_CREDENTIALS = 2;
constexpr int MSG_PEEK = 0x2, MSG_CTRUNC = 0x8, MSG_TRUNC = 0x20, MSG_DONTWAIT = 0x40, MSG_WAITALL = 0x100,
              MSG_NOSIGNAL = 0x4000, MSG_OOB = 0x1;
constexpr int POLLIN = 0x1, POLLOUT = 0x4, POLLHUP = 0x10, POLLRDHUP = 0x2000;
constexpr int SIOCINQ = 0x467F, SIOCOUTQ = 0x7472;
constexpr int O_NONBLOCK = 0x80, F_SETFL = 4;

struct sockaddr_un {
    unsigned short family;
    char path[108];
};
struct iovec {
    void* base;
    size_t len;
};
struct msghdr {
    void* name;
    int namelen;
    iovec* iov;
    size_t iovlen;
    void* control;
    size_t controllen;
    unsigned int flags;
};
struct cmsghdr {
    size_t len;
    int level, type;
};
struct ucred {
    int pid;
    unsigned uid, gid;
};
struct pollfd {
    int fd;
    short events, revents;
};

int sock(int type) { return sys(NR_SOCKET, AF_UNIX, type, 0); }

// An address and its length: a path, or an abstract name when the first
// byte given is '@' (its bytes follow the leading zero).
struct addr {
    sockaddr_un sun;
    int len;
};
addr name(const char* text)
{
    addr a = {};
    a.sun.family = AF_UNIX;
    int n = strlen(text);
    memcpy(a.sun.path, text, n);
    if (text[0] == '@')
        a.sun.path[0] = 0;
    a.len = 2 + n + (text[0] == '@' ? 0 : 1);
    return a;
}
int bind_to(int fd, const addr& a) { return sys(NR_BIND, fd, (long)&a.sun, a.len); }
int connect_to(int fd, const addr& a) { return sys(NR_CONNECT, fd, (long)&a.sun, a.len); }
int pair(int type, int sv[2]) { return sys(NR_SOCKETPAIR, AF_UNIX, type, 0, (long)sv); }
int send(int fd, const void* buf, size_t len, int flags = 0) { return sys(NR_SENDTO, fd, (long)buf, len, flags, 0, 0); }
int recv(int fd, void* buf, size_t len, int flags = 0) { return sys(NR_RECVFROM, fd, (long)buf, len, flags, 0, 0); }
int setopt(int fd, int name, int val) { return sys(NR_SETSOCKOPT, fd, SOL_SOCKET, name, (long)&val, sizeof(val)); }
int poll1(int fd, short events)
{
    pollfd p = {fd, events, 0};
    int r = sys(NR_POLL, (long)&p, 1, 0);
    return r < 0 ? r : p.revents;
}
int ioctl_int(int fd, int cmd)
{
    int v = -12345;
    int r = sys(NR_IOCTL, fd, cmd, (long)&v);
    return r < 0 ? r : v;
}

// Sends data with descriptors (and optional explicit credentials).
int send_fds(int fd, const int* fds, int n, const void* data = "x", int len = 1, int flags = 0)
{
    static char ctl[2048] __attribute__((aligned(4)));
    iovec iov = {const_cast<void*>(data), (size_t)len};
    msghdr m = {nullptr, 0, &iov, 1, ctl, 0, 0};
    if (n) {
        auto* c = reinterpret_cast<cmsghdr*>(ctl);
        c->len = sizeof(cmsghdr) + n * sizeof(int);
        c->level = SOL_SOCKET;
        c->type = SCM_RIGHTS;
        memcpy(c + 1, fds, n * sizeof(int));
        m.controllen = (c->len + 3) & ~3u;
    } else {
        m.control = nullptr;
    }
    return sys(NR_SENDMSG, fd, (long)&m, flags);
}

// Receives into buf, descriptors into fds (up to *n, set to the count);
// returns the byte count and the message flags through *mflags.
int recv_fds(int fd, void* buf, int len, int* fds, int* n, int* mflags, int flags = 0, ucred* cr = nullptr,
             bool no_control = false)
{
    static char ctl[2048] __attribute__((aligned(4)));
    memset(ctl, 0, sizeof(ctl));
    iovec iov = {buf, (size_t)len};
    int room = *n;
    msghdr m = {nullptr, 0, &iov, 1, no_control ? nullptr : ctl,
                no_control ? 0 : sizeof(cmsghdr) + room * sizeof(int) + (cr ? 32 : 0), 0};
    int r = sys(NR_RECVMSG, fd, (long)&m, flags);
    *n = 0;
    *mflags = m.flags;
    if (r < 0 || no_control)
        return r;
    size_t used = m.controllen;
    for (size_t off = 0; off + sizeof(cmsghdr) <= used;) {
        auto* c = reinterpret_cast<cmsghdr*>(ctl + off);
        if (c->len < sizeof(cmsghdr))
            break;
        if (c->level == SOL_SOCKET && c->type == SCM_RIGHTS) {
            int k = (c->len - sizeof(cmsghdr)) / sizeof(int);
            memcpy(fds, c + 1, k * sizeof(int));
            *n = k;
        } else if (c->level == SOL_SOCKET && c->type == SCM_CREDENTIALS && cr) {
            memcpy(cr, c + 1, sizeof(*cr));
        }
        off += (c->len + 3) & ~3u;
    }
    return r;
}

// Lines of /proc/net/unix holding text, and the active objects and the
// per-CPU array limit of the "UNIX" slab cache.
int proc_rows_with(const char* text)
{
    static char buf[16384];
    if (utest::slurp("/proc/net/unix", buf, sizeof(buf)) < 0)
        return -1;
    int rows = 0;
    for (char* line = buf; *line;) {
        char* end = line;
        while (*end && *end != '\n')
            end++;
        char saved = *end;
        *end = 0;
        int tl = strlen(text);
        for (char* p = line; p + tl <= end; p++)
            if (!memcmp(p, text, tl)) {
                rows++;
                break;
            }
        *end = saved;
        line = saved ? end + 1 : end;
    }
    return rows;
}

long parse_num(const char*& p)
{
    while (*p == ' ')
        p++;
    long v = 0;
    while (*p >= '0' && *p <= '9')
        v = v * 10 + (*p++ - '0');
    return v;
}

bool unix_slab(long* active, long* limit)
{
    static char buf[16384];
    if (utest::slurp("/proc/slabinfo", buf, sizeof(buf)) < 0)
        return false;
    for (char* line = buf; *line;) {
        if (!memcmp(line, "UNIX ", 5)) {
            const char* p = line + 5;
            *active = parse_num(p);
            parse_num(p);  // all objects
            parse_num(p);  // size
            parse_num(p);  // per slab
            parse_num(p);  // pages per slab
            while (*p && (*p < '0' || *p > '9'))
                p++;
            *limit = parse_num(p);
            return true;
        }
        while (*line && *line != '\n')
            line++;
        if (*line)
            line++;
    }
    return false;
}

int test_names()
{
    int a = sock(SOCK_STREAM);
    CHECK(a >= 0);
    // Family only: an automatic abstract name, zero plus five hex digits.
    sockaddr_un sun = {AF_UNIX, {}};
    CHECK(sys(NR_BIND, a, (long)&sun, 2) == 0);
    sockaddr_un got = {};
    int len = sizeof(got);
    CHECK(sys(NR_GETSOCKNAME, a, (long)&got, (long)&len) == 0);
    CHECK(len == 8 && got.path[0] == 0);
    for (int i = 1; i < 6; i++)
        CHECK((got.path[i] >= '0' && got.path[i] <= '9') || (got.path[i] >= 'a' && got.path[i] <= 'f'));
    CHECK(bind_to(a, name("@again")) == -EINVAL);
    // Asking again for an automatic name keeps the one it has.
    CHECK(sys(NR_BIND, a, (long)&sun, 2) == 0);
    sockaddr_un again = {};
    CHECK(sys(NR_GETSOCKNAME, a, (long)&again, (long)&len) == 0 && !memcmp(&again, &got, 8));

    // Bad addresses.
    int b = sock(SOCK_DGRAM);
    struct {
        int len;
        unsigned short family;
    } const bad[] = {{1, AF_UNIX}, {0, AF_UNIX}, {111, AF_UNIX}, {5, 2}};
    for (const auto& c : bad) {
        sockaddr_un s = {c.family, {'/', 'x'}};
        CHECK(sys(NR_BIND, b, (long)&s, c.len) == -EINVAL);
    }

    // One abstract name per socket type.
    int c = sock(SOCK_STREAM);
    CHECK(bind_to(b, name("@shared")) == 0);
    CHECK(bind_to(c, name("@shared")) == 0);
    int d = sock(SOCK_DGRAM);
    CHECK(bind_to(d, name("@shared")) == -EADDRINUSE);
    // Abstract names may hold zeros: "@sh\0red" is another name.
    addr z = name("@shXred");
    z.sun.path[3] = 0;
    CHECK(bind_to(d, z) == 0);
    len = sizeof(got);
    CHECK(sys(NR_GETSOCKNAME, d, (long)&got, (long)&len) == 0);
    CHECK(len == z.len && !memcmp(&got, &z.sun, len));

    // A path name: bound once; the node stays after close.
    int e = sock(SOCK_STREAM);
    CHECK(bind_to(e, name("/u-node")) == 0);
    utest::stat64 st;
    CHECK(utest::stat("/u-node", &st) == 0 && (st.st_mode & utest::S_IFMT) == 0140000);
    int f = sock(SOCK_STREAM);
    CHECK(bind_to(f, name("/u-node")) == -EADDRINUSE);
    close(e);
    CHECK(utest::stat("/u-node", &st) == 0);
    CHECK(bind_to(f, name("/u-node")) == -EADDRINUSE);
    CHECK(bind_to(f, name("/no/such/dir/x")) == -ENOENT);

    // Bytes after the terminating zero are ignored: same node.
    int g = sock(SOCK_STREAM);
    addr t = name("/u-trail");
    memcpy(t.sun.path + 9, "junk", 4);
    t.len += 4;
    CHECK(bind_to(g, t) == 0);
    len = sizeof(got);
    CHECK(sys(NR_GETSOCKNAME, g, (long)&got, (long)&len) == 0);
    CHECK(len == 2 + 9 && !strcmp(got.path, "/u-trail"));
    CHECK(sys(NR_LISTEN, g, 1) == 0);
    int h = sock(SOCK_STREAM);
    CHECK(connect_to(h, name("/u-trail")) == 0);

    // Names of unnamed and unconnected sockets.
    int u = sock(SOCK_DGRAM);
    len = sizeof(got);
    CHECK(sys(NR_GETSOCKNAME, u, (long)&got, (long)&len) == 0 && len == 2);
    CHECK(sys(NR_GETPEERNAME, u, (long)&got, (long)&len) == -ENOTCONN);
    len = sizeof(got);
    CHECK(sys(NR_GETPEERNAME, h, (long)&got, (long)&len) == 0 && !strcmp(got.path, "/u-trail"));

    // Creation: protocols and types.
    CHECK(sys(NR_SOCKET, AF_UNIX, SOCK_STREAM, 2) == -EPROTONOSUPPORT);
    CHECK(sys(NR_SOCKET, AF_UNIX, 4, 0) == -ESOCKTNOSUPPORT);
    int raw = sock(SOCK_RAW);
    int type = 0, tl = sizeof(type);
    CHECK(raw >= 0 && sys(NR_GETSOCKOPT, raw, SOL_SOCKET, SO_TYPE, (long)&type, (long)&tl) == 0);
    CHECK(type == SOCK_DGRAM);
    sys(NR_UNLINK, (long)"/u-node");
    sys(NR_UNLINK, (long)"/u-trail");
    return 0;
}

int test_connect_errors()
{
    int dg = sock(SOCK_DGRAM);
    CHECK(bind_to(dg, name("/u-dgram")) == 0);
    int s = sock(SOCK_STREAM);
    CHECK(connect_to(s, name("/u-dgram")) == -EPROTOTYPE);
    int fd = utest::open("/u-file", utest::O_CREAT | utest::O_WRONLY, 0644);
    CHECK(fd >= 0);
    close(fd);
    CHECK(connect_to(s, name("/u-file")) == -ECONNREFUSED);
    CHECK(connect_to(s, name("/u-missing")) == -ENOENT);
    CHECK(connect_to(s, name("@nobody-here")) == -ECONNREFUSED);

    // Named but not listening; listening needs a name.
    int l = sock(SOCK_STREAM);
    CHECK(bind_to(l, name("@u-quiet")) == 0);
    CHECK(connect_to(s, name("@u-quiet")) == -ECONNREFUSED);
    int anon = sock(SOCK_STREAM);
    CHECK(sys(NR_LISTEN, anon, 5) == -EINVAL);
    CHECK(sys(NR_LISTEN, dg, 5) == -EOPNOTSUPP);
    CHECK(sys(NR_ACCEPT, dg, 0, 0) == -EOPNOTSUPP);
    CHECK(sys(NR_ACCEPT, l, 0, 0) == -EINVAL);

    // Backlog 0: the first client gets in, the second would wait.
    CHECK(sys(NR_LISTEN, l, 0) == 0);
    int c1 = sock(SOCK_STREAM), c2 = sock(SOCK_STREAM);
    CHECK(connect_to(c1, name("@u-quiet")) == 0);
    sys(NR_FCNTL, c2, F_SETFL, O_NONBLOCK);
    CHECK(connect_to(c2, name("@u-quiet")) == -EAGAIN);
    CHECK(ioctl_int(l, SIOCINQ) == -EINVAL);
    // A larger backlog lets the second one in.
    CHECK(sys(NR_LISTEN, l, 4) == 0);
    CHECK(connect_to(c2, name("@u-quiet")) == 0);
    CHECK(connect_to(c2, name("@u-quiet")) == -EISCONN);

    // Closing the listener resets the clients still waiting.
    close(l);
    char b;
    CHECK(recv(c1, &b, 1) == -ECONNRESET);
    CHECK((poll1(c2, POLLIN) & POLLHUP) != 0);
    CHECK(send(c2, "x", 1, MSG_NOSIGNAL) == -EPIPE);

    // A datagram receiver connected elsewhere refuses strangers.
    int r = sock(SOCK_DGRAM), other = sock(SOCK_DGRAM), stranger = sock(SOCK_DGRAM);
    CHECK(bind_to(r, name("@u-r")) == 0);
    CHECK(bind_to(other, name("@u-other")) == 0);
    CHECK(connect_to(r, name("@u-other")) == 0);
    CHECK(connect_to(stranger, name("@u-r")) == -EPERM);
    addr to = name("@u-r");
    CHECK(sys(NR_SENDTO, stranger, (long)"x", 1, 0, (long)&to.sun, to.len) == -EPERM);
    CHECK(sys(NR_SENDTO, other, (long)"y", 1, 0, (long)&to.sun, to.len) == 1);
    // Dissolving the association lets them in again.
    sockaddr_un unspec = {0, {}};
    CHECK(sys(NR_CONNECT, r, (long)&unspec, 2) == 0);
    CHECK(sys(NR_SENDTO, stranger, (long)"x", 1, 0, (long)&to.sun, to.len) == 1);
    sys(NR_UNLINK, (long)"/u-dgram");
    sys(NR_UNLINK, (long)"/u-file");
    return 0;
}

int test_stream()
{
    int l = sock(SOCK_STREAM);
    CHECK(bind_to(l, name("/u-srv")) == 0);
    CHECK(sys(NR_LISTEN, l, 5) == 0);
    pid_t child = fork();
    if (child == 0) {
        int c = sock(SOCK_STREAM);
        if (connect_to(c, name("/u-srv")) != 0)
            exit_(2);
        // A long write goes in several packets; the reader sees it whole.
        static char big[100000];
        for (int i = 0; i < (int)sizeof(big); i++)
            big[i] = (char)(i * 7);
        if (send(c, big, sizeof(big)) != (int)sizeof(big))
            exit_(3);
        if (sys(NR_SHUTDOWN, c, 1) != 0)
            exit_(4);
        char b;
        exit_(recv(c, &b, 1) == 1 && b == 'k' ? 0 : 5);
    }
    int a = sys(NR_ACCEPT, l, 0, 0);
    CHECK(a >= 0);
    ucred peer = {};
    int pl = sizeof(peer);
    CHECK(sys(NR_GETSOCKOPT, a, SOL_SOCKET, SO_PEERCRED, (long)&peer, (long)&pl) == 0);
    CHECK(peer.pid == child && pl == 12);
    static char got[100000];
    int total = 0;
    while (total < (int)sizeof(got)) {
        int n = recv(a, got + total, sizeof(got) - total, MSG_WAITALL);
        CHECK(n > 0);
        total += n;
    }
    for (int i = 0; i < total; i++)
        CHECK(got[i] == (char)(i * 7));
    // The writer shut down: end of file and read hang-up, still writable.
    char b;
    CHECK(recv(a, &b, 1) == 0);
    int ev = poll1(a, POLLIN | POLLOUT | POLLRDHUP);
    CHECK((ev & (POLLIN | POLLRDHUP | POLLOUT)) == (POLLIN | POLLRDHUP | POLLOUT));
    CHECK(send(a, "k", 1) == 1);
    int st;
    CHECK(waitpid(child, &st, 0) == child && st == 0);

    // The peer is gone: writes fail with EPIPE, and SIGPIPE unless asked not to.
    CHECK(send(a, "z", 1, MSG_NOSIGNAL) == -EPIPE);
    CHECK((poll1(a, POLLIN) & POLLHUP) != 0);
    pid_t w = fork();
    if (w == 0) {
        send(a, "z", 1);
        exit_(0);
    }
    CHECK(waitpid(w, &st, 0) == w && wifsignaled(st) && wtermsig(st) == SIGPIPE);

    // Zero-length sends queue nothing; out-of-band data is refused.
    int sv[2];
    CHECK(pair(SOCK_STREAM, sv) == 0);
    CHECK(send(sv[0], "", 0) == 0);
    CHECK(recv(sv[1], &b, 1, MSG_DONTWAIT) == -EAGAIN);
    CHECK(send(sv[0], "x", 1, MSG_OOB) == -EOPNOTSUPP);
    // Queue lengths: everything queued, counted by both ends.
    CHECK(send(sv[0], "abc", 3) == 3 && send(sv[0], "de", 2) == 2);
    CHECK(ioctl_int(sv[1], SIOCINQ) == 5);
    CHECK(ioctl_int(sv[0], SIOCOUTQ) > 0);
    // Peek offsets walk through the queue.
    CHECK(setopt(sv[1], SO_PEEK_OFF, 0) == 0);
    char p[8] = {};
    CHECK(recv(sv[1], p, 2, MSG_PEEK) == 2 && !memcmp(p, "ab", 2));
    CHECK(recv(sv[1], p, 8, MSG_PEEK) == 1 && p[0] == 'c');
    CHECK(recv(sv[1], p, 8, MSG_PEEK) == 2 && !memcmp(p, "de", 2));
    CHECK(recv(sv[1], p, 8) == 5 && !memcmp(p, "abcde", 5));
    CHECK(send(sv[0], "x", 1, 0) == 1);
    // Connected stream sockets refuse a destination.
    addr any = name("@u-any");
    CHECK(sys(NR_SENDTO, sv[0], (long)"x", 1, 0, (long)&any.sun, any.len) == -EISCONN);
    sys(NR_UNLINK, (long)"/u-srv");
    return 0;
}

int test_dgram()
{
    int r = sock(SOCK_DGRAM), s = sock(SOCK_DGRAM);
    CHECK(bind_to(r, name("@u-dq")) == 0);
    addr to = name("@u-dq");
    // Up to max_dgram_qlen + 1 datagrams queue on a receiver that reads
    // nothing; the next would block.
    int n = 0;
    while (sys(NR_SENDTO, s, (long)&n, sizeof(n), MSG_DONTWAIT, (long)&to.sun, to.len) == sizeof(n))
        n++;
    CHECK(n == 11);
    CHECK(sys(NR_SENDTO, s, (long)&n, sizeof(n), MSG_DONTWAIT, (long)&to.sun, to.len) == -EAGAIN);
    // Only the next datagram's size is reported.
    CHECK(ioctl_int(r, SIOCINQ) == 4);
    // Reading one makes room, and poll tells a connected writer so.
    CHECK(connect_to(s, to) == 0);
    CHECK((poll1(s, POLLOUT) & POLLOUT) == 0);
    pid_t child = fork();
    if (child == 0) {
        pollfd p = {s, POLLOUT, 0};
        exit_(sys(NR_POLL, (long)&p, 1, 5000) == 1 && (p.revents & POLLOUT) ? 0 : 1);
    }
    for (int i = 0; i < 20; i++)
        sched_yield();
    int v;
    CHECK(recv(r, &v, sizeof(v)) == 4 && v == 0);
    int st;
    CHECK(waitpid(child, &st, 0) == child && st == 0);
    while (recv(r, &v, sizeof(v), MSG_DONTWAIT) == 4) {
    }

    // Sizes: send buffer less 32 is the limit.
    int sndbuf = 0, sl = sizeof(sndbuf);
    CHECK(sys(NR_GETSOCKOPT, s, SOL_SOCKET, SO_SNDBUF, (long)&sndbuf, (long)&sl) == 0);
    CHECK(setopt(r, 0x1002 /* SO_RCVBUF */, 1 << 20) == 0);
    static char big[300000];
    CHECK(sndbuf - 32 <= (int)sizeof(big));
    for (int i = 0; i < sndbuf - 32; i++)
        big[i] = (char)(i * 13 + 1);
    CHECK(send(s, big, sndbuf - 31) == -EMSGSIZE);
    CHECK(send(s, big, sndbuf - 32) == sndbuf - 32);
    static char back[300000];
    memset(back, 0, sizeof(back));
    CHECK(recv(r, back, sizeof(back)) == sndbuf - 32);
    CHECK(!memcmp(back, big, sndbuf - 32));

    // A short buffer truncates and loses the rest; asking for the full
    // length gets it.
    CHECK(send(s, "hello", 5) == 5 && send(s, "world", 5) == 5);
    char b[8] = {};
    iovec iov = {b, 3};
    msghdr m = {nullptr, 0, &iov, 1, nullptr, 0, 0};
    CHECK(sys(NR_RECVMSG, r, (long)&m, 0) == 3 && (m.flags & MSG_TRUNC) && !memcmp(b, "hel", 3));
    CHECK(recv(r, b, 2, MSG_TRUNC) == 5 && !memcmp(b, "wo", 2));
    // An empty datagram is a message of its own.
    CHECK(send(s, "", 0) == 0);
    CHECK(recv(r, b, 8) == 0);
    CHECK(recv(r, b, 8, MSG_DONTWAIT) == -EAGAIN);
    // The source name comes with each datagram.
    CHECK(bind_to(s, name("@u-src")) == 0);
    CHECK(send(s, "n", 1) == 1);
    sockaddr_un from = {};
    int fl = sizeof(from);
    CHECK(sys(NR_RECVFROM, r, (long)b, 8, 0, (long)&from, (long)&fl) == 1);
    CHECK(fl == 8 && from.path[0] == 0 && !memcmp(from.path + 1, "u-src", 5));

    // A receiver that goes away: the connected sender is refused, then
    // has no peer.
    close(r);
    CHECK(send(s, "x", 1) == -ECONNREFUSED);
    CHECK(send(s, "x", 1) == -ENOTCONN);
    return 0;
}

int test_seqpacket()
{
    int l = sock(SOCK_SEQPACKET);
    CHECK(bind_to(l, name("@u-seq")) == 0 && sys(NR_LISTEN, l, 2) == 0);
    int c = sock(SOCK_SEQPACKET);
    char b[16];
    CHECK(send(c, "x", 1) == -ENOTCONN);
    CHECK(recv(c, b, 1) == -ENOTCONN);
    CHECK(connect_to(c, name("@u-seq")) == 0);
    int a = sys(NR_ACCEPT, l, 0, 0);
    CHECK(a >= 0);
    // Record boundaries hold; a destination is ignored.
    addr any = name("@nowhere");
    CHECK(sys(NR_SENDTO, c, (long)"one", 3, 0, (long)&any.sun, any.len) == 3);
    CHECK(send(c, "three", 5) == 5);
    CHECK(recv(a, b, 16) == 3 && recv(a, b, 16) == 5 && !memcmp(b, "three", 5));
    CHECK((poll1(a, POLLIN | POLLOUT) & (POLLIN | POLLOUT)) == POLLOUT);
    // After the peer shuts down, an empty queue reads as end of file.
    CHECK(send(c, "last", 4) == 4);
    CHECK(sys(NR_SHUTDOWN, c, 2) == 0);
    CHECK(recv(a, b, 16) == 4);
    CHECK(recv(a, b, 16) == 0);
    CHECK(sys(NR_SHUTDOWN, a, 3) == -EINVAL);
    return 0;
}

int test_rights()
{
    // Many descriptors in one message, received in order.
    int fds[200], pipes[100][2];
    for (int i = 0; i < 100; i++) {
        CHECK(sys(NR_PIPE2, (long)pipes[i], 0) == 0);
        fds[2 * i] = pipes[i][0];
        fds[2 * i + 1] = pipes[i][1];
    }
    int sv[2];
    CHECK(pair(SOCK_DGRAM, sv) == 0);
    CHECK(send_fds(sv[0], fds, 200) == 1);
    for (int i = 0; i < 200; i++)
        close(fds[i]);
    int got[256], n = 256, fl;
    char b;
    CHECK(recv_fds(sv[1], &b, 1, got, &n, &fl) == 1 && n == 200 && !(fl & MSG_CTRUNC));
    // Each received pair still forms a pipe.
    for (int i = 0; i < 100; i += 33) {
        char c = (char)i, d = 0;
        CHECK(write(got[2 * i + 1], &c, 1) == 1 && read(got[2 * i], &d, 1) == 1 && d == c);
    }
    for (int i = 0; i < n; i++)
        close(got[i]);

    // No room for them: the descriptors are closed and the flag is set.
    int p[2];
    CHECK(sys(NR_PIPE2, (long)p, 0) == 0);
    CHECK(send_fds(sv[0], &p[1], 1) == 1);
    close(p[1]);
    n = 0;
    CHECK(recv_fds(sv[1], &b, 1, got, &n, &fl, 0, nullptr, true) == 1 && (fl & MSG_CTRUNC));
    char c;
    CHECK(read(p[0], &c, 1) == 0);  // the only writer is gone
    // Room for fewer than sent: the rest are closed.
    int q[2];
    CHECK(sys(NR_PIPE2, (long)q, 0) == 0);
    int two[2] = {q[0], q[1]};
    CHECK(send_fds(sv[0], two, 2) == 1);
    close(q[1]);
    n = 1;
    CHECK(recv_fds(sv[1], &b, 1, got, &n, &fl) == 1 && n == 1 && (fl & MSG_CTRUNC));
    CHECK(read(got[0], &c, 1) == 0);
    close(got[0]);

    // A peek installs its own copies; the receive installs new ones.
    CHECK(send_fds(sv[0], &p[0], 1) == 1);
    n = 4;
    CHECK(recv_fds(sv[1], &b, 1, got, &n, &fl, MSG_PEEK) == 1 && n == 1);
    int peeked = got[0];
    n = 4;
    CHECK(recv_fds(sv[1], &b, 1, got, &n, &fl) == 1 && n == 1 && got[0] != peeked);
    close(peeked);
    close(got[0]);

    // Bad descriptors are refused before anything is queued; a stream
    // delivers files with their own data only.
    int badfd = 999;
    CHECK(send_fds(sv[0], &badfd, 1) == -EBADF);
    int ss[2];
    CHECK(pair(SOCK_STREAM, ss) == 0);
    CHECK(send_fds(ss[0], &p[0], 1, "ab", 2) == 2);
    CHECK(send(ss[0], "cd", 2) == 2);
    char two_b[4];
    n = 4;
    CHECK(recv_fds(ss[1], two_b, 4, got, &n, &fl) == 2 && n == 1 && !memcmp(two_b, "ab", 2));
    close(got[0]);
    n = 4;
    CHECK(recv_fds(ss[1], two_b, 4, got, &n, &fl) == 2 && n == 0 && !memcmp(two_b, "cd", 2));
    return 0;
}

int test_recursion_limit()
{
    // Each hop raises the receiver's level by one; a socket of level 4
    // may still travel, one of level 5 may not.
    int sv[7][2];
    for (int i = 0; i < 7; i++)
        CHECK(pair(SOCK_DGRAM, sv[i]) == 0);
    for (int i = 0; i < 5; i++)
        CHECK(send_fds(sv[i + 1][0], &sv[i][1], 1) == 1);
    CHECK(send_fds(sv[6][0], &sv[5][1], 1) == -ETOOMANYREFS);
    return 0;
}

int test_credentials()
{
    int sv[2];
    CHECK(pair(SOCK_DGRAM, sv) == 0);
    CHECK(setopt(sv[1], SO_PASSCRED, 1) == 0);
    pid_t child = fork();
    if (child == 0)
        exit_(send(sv[0], "c", 1) == 1 ? 0 : 1);
    int st;
    CHECK(waitpid(child, &st, 0) == child && st == 0);
    ucred cr = {-1, 1, 1};
    int n = 0, fl;
    char b;
    CHECK(recv_fds(sv[1], &b, 1, nullptr, &n, &fl, 0, &cr) == 1);
    CHECK(cr.pid == child && cr.uid == 0 && cr.gid == 0);

    // Explicit credentials of our own are carried as given.
    static char ctl[64] __attribute__((aligned(4)));
    auto* c = reinterpret_cast<cmsghdr*>(ctl);
    c->len = sizeof(cmsghdr) + sizeof(ucred);
    c->level = SOL_SOCKET;
    c->type = SCM_CREDENTIALS;
    ucred mine = {getpid(), 0, 0};
    memcpy(c + 1, &mine, sizeof(mine));
    iovec iov = {(void*)"e", 1};
    msghdr m = {nullptr, 0, &iov, 1, ctl, c->len, 0};
    CHECK(sys(NR_SENDMSG, sv[0], (long)&m, 0) == 1);
    cr = {};
    CHECK(recv_fds(sv[1], &b, 1, nullptr, &n, &fl, 0, &cr) == 1 && cr.pid == getpid());
    // A credentials record of the wrong size is refused.
    c->len = sizeof(cmsghdr) + 8;
    m.controllen = c->len;
    CHECK(sys(NR_SENDMSG, sv[0], (long)&m, 0) == -EINVAL);

    // A stream reader with credentials on never joins two writers' data.
    int ss[2];
    CHECK(pair(SOCK_STREAM, ss) == 0);
    CHECK(setopt(ss[1], SO_PASSCRED, 1) == 0);
    CHECK(send(ss[0], "aa", 2) == 2);
    child = fork();
    if (child == 0)
        exit_(send(ss[0], "bb", 2) == 2 ? 0 : 1);
    CHECK(waitpid(child, &st, 0) == child && st == 0);
    char buf[8];
    cr = {};
    CHECK(recv_fds(ss[1], buf, 8, nullptr, &n, &fl, 0, &cr) == 2 && cr.pid == getpid());
    CHECK(recv_fds(ss[1], buf, 8, nullptr, &n, &fl, 0, &cr) == 2 && cr.pid == child);
    // Without the option they join.
    CHECK(setopt(ss[1], SO_PASSCRED, 0) == 0);
    CHECK(send(ss[0], "cc", 2) == 2 && send(ss[0], "dd", 2) == 2);
    CHECK(recv(ss[1], buf, 8) == 4);
    return 0;
}

// Builds every kind of cycle the collector must free, then checks that
// no socket stays in the table and the slab cache does not grow.
int test_collector()
{
    long active0, limit;
    CHECK(unix_slab(&active0, &limit));
    int rows0 = proc_rows_with(": ");
    CHECK(rows0 >= 0);
    constexpr int ROUNDS = 150;
    for (int round = 0; round < ROUNDS; round++) {
        // A socket sent to itself.
        int sv[2];
        CHECK(pair(SOCK_DGRAM, sv) == 0);
        CHECK(send_fds(sv[0], &sv[1], 1) == 1);
        close(sv[0]);
        close(sv[1]);
        // Two sockets in each other's queue.
        int a[2], b[2];
        CHECK(pair(SOCK_STREAM, a) == 0 && pair(SOCK_STREAM, b) == 0);
        CHECK(send_fds(a[0], &b[1], 1) == 1);
        CHECK(send_fds(b[0], &a[1], 1) == 1);
        close(a[0]);
        close(a[1]);
        close(b[0]);
        close(b[1]);
        // A listener in flight, with a socket in its embryo's queue.
        int l = sock(SOCK_STREAM);
        char nm[16];
        snprintf(nm, sizeof(nm), "@u-gc%d", round);
        CHECK(bind_to(l, name(nm)) == 0 && sys(NR_LISTEN, l, 2) == 0);
        int c = sock(SOCK_STREAM);
        CHECK(connect_to(c, name(nm)) == 0);
        int x[2];
        CHECK(pair(SOCK_DGRAM, x) == 0);
        CHECK(send_fds(c, &x[0], 1) == 1);
        int carrier[2];
        CHECK(pair(SOCK_DGRAM, carrier) == 0);
        CHECK(send_fds(carrier[0], &l, 1) == 1);
        CHECK(send_fds(x[1], &carrier[1], 1) == 1);
        close(l);
        close(c);
        close(x[0]);
        close(x[1]);
        close(carrier[0]);
        close(carrier[1]);
        // Many descriptors of the socket itself in one message.
        int self[2];
        CHECK(pair(SOCK_DGRAM, self) == 0);
        int many[64];
        for (int i = 0; i < 64; i++)
            many[i] = self[1];
        CHECK(send_fds(self[0], many, 64) == 1);
        close(self[0]);
        close(self[1]);
    }
    // One more release runs the collector over what is left.
    close(sock(SOCK_DGRAM));
    CHECK(proc_rows_with(": ") == rows0);
    long active1, limit1;
    CHECK(unix_slab(&active1, &limit1));
    // Freed objects may wait in the two processors' caches; a leak of
    // this many rounds would be far above that.
    CHECK(active1 - active0 <= 2 * limit + 64);

    // A socket in flight that a process still holds is not collected.
    int sv[2];
    CHECK(pair(SOCK_DGRAM, sv) == 0);
    CHECK(send_fds(sv[0], &sv[1], 1) == 1);
    close(sv[0]);
    close(sock(SOCK_DGRAM));
    int got[2], n = 2, fl;
    char b;
    CHECK(recv_fds(sv[1], &b, 1, got, &n, &fl) == 1 && n == 1);
    close(got[0]);
    close(sv[1]);
    close(sock(SOCK_DGRAM));
    CHECK(proc_rows_with(": ") == rows0);
    return 0;
}

int test_proc_net_unix()
{
    static char buf[16384];
    CHECK(utest::slurp("/proc/net/unix", buf, sizeof(buf)) > 0);
    CHECK(!memcmp(buf, "Num       RefCount Protocol Flags    Type St Inode Path\n", 56));
    int a = sock(SOCK_DGRAM);
    sockaddr_un sun = {AF_UNIX, {}};
    CHECK(sys(NR_BIND, a, (long)&sun, 2) == 0);
    sockaddr_un got = {};
    int len = sizeof(got);
    CHECK(sys(NR_GETSOCKNAME, a, (long)&got, (long)&len) == 0);
    char want[16];
    memcpy(want, " @", 2);
    memcpy(want + 2, got.path + 1, 5);
    want[7] = 0;
    CHECK(proc_rows_with(want) == 1);
    int l = sock(SOCK_STREAM);
    CHECK(bind_to(l, name("/u-listen")) == 0 && sys(NR_LISTEN, l, 3) == 0);
    CHECK(proc_rows_with(" 00010000 0002 01 ") == 1 && proc_rows_with(" /u-listen") >= 1);
    int c = sock(SOCK_STREAM);
    CHECK(connect_to(c, name("/u-listen")) == 0);
    // The waiting embryo has no socket: connecting, inode 0, the
    // listener's name.
    CHECK(proc_rows_with("00000000 0002 02     0 /u-listen") == 1);
    CHECK(proc_rows_with("00000000 0002 03") >= 1);
    // The queue-length setting.
    char q[16];
    CHECK(utest::slurp("/proc/sys/net/unix/max_dgram_qlen", q, sizeof(q)) > 0 && !strcmp(q, "10\n"));
    sys(NR_UNLINK, (long)"/u-listen");
    return 0;
}

}  // namespace

int main(int, char**, char**)
{
    static const utest::test_case cases[] = {
        {"names", test_names},
        {"connect errors", test_connect_errors},
        {"stream", test_stream},
        {"datagram", test_dgram},
        {"seqpacket", test_seqpacket},
        {"rights", test_rights},
        {"recursion limit", test_recursion_limit},
        {"credentials", test_credentials},
        {"collector", test_collector},
        {"proc net unix", test_proc_net_unix},
    };
    sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    return utest::run_cases("unix", cases);
}
