// TCP receive paths over loopback that avoid a copy through the reader's
// own loop: splicing between sockets and pipes both ways, with the
// non-blocking, short, error and urgent-data edges, and the direct copy of
// arriving segments into a reader that sleeps in recv.
#include "tcp_util.h"

namespace {

using namespace tcpt;

constexpr u32 LO = ip(127, 0, 0, 1);
constexpr long NR_SPLICE = 4304, NR_PIPE2 = 4328;
constexpr unsigned SPLICE_F_NONBLOCK = 2;
constexpr int SO_OOBINLINE = 0x0100, SO_SNDBUF = 0x1001, SIOCATMARK = 0x40047307,
              SIOCINQ = 0x467f;

int pipe2(int fds[2], int flags = 0) { return sys(NR_PIPE2, (long)fds, flags); }
long splice(int in, long long* off_in, int out, long long* off_out, size_t len, unsigned flags)
{
    return sys(NR_SPLICE, in, (long)off_in, out, (long)off_out, len, flags);
}
int ioctl_int(int fd, int cmd)
{
    int v = -1;
    int r = sys(NR_IOCTL, fd, cmd, (long)&v);
    return r ? r : v;
}
int set_nonblock(int fd, bool on)
{
    int fl = sys(NR_FCNTL, fd, F_GETFL);
    return sys(NR_FCNTL, fd, F_SETFL, on ? fl | O_NONBLOCK : fl & ~O_NONBLOCK);
}

// A connected pair; the listener is closed again.
int make_pair(int* a, int* b)
{
    int l = tcp_socket();
    CHECK(l >= 0 && bind_to(l, LO, 0) == 0 && listen_(l, 4) == 0);
    u16 port = local_port(l);
    *a = tcp_socket();
    CHECK(connect_to(*a, LO, port) == 0);
    *b = accept_(l);
    CHECK(*b >= 0);
    utest::close(l);
    return 0;
}

// Reads n bytes from fd and compares them with the pattern from stream
// offset `from`; false at the first wrong byte or short read.
bool read_pattern(int fd, u32 from, u32 n, u32 seed)
{
    static u8 buf[4096];
    while (n) {
        int want = n < sizeof(buf) ? n : sizeof(buf);
        int got = read(fd, buf, want);
        if (got <= 0) {
            printf("    read: %d\n", got);
            return false;
        }
        for (int i = 0; i < got; i++)
            if (buf[i] != pattern(from + i, seed)) {
                printf("    byte %u: %02x, expected %02x\n", from + i, buf[i], pattern(from + i, seed));
                return false;
            }
        from += got;
        n -= got;
    }
    return true;
}

// Waits until the socket has n bytes to read before the urgent mark.
bool wait_inq(int fd, int n)
{
    for (int tries = 0; tries < 200; tries++) {
        if (ioctl_int(fd, SIOCINQ) == n)
            return true;
        sleep_ms(5);
    }
    return false;
}

// A stream spliced from a socket into a pipe arrives whole and in order,
// in calls of at most one pipe's worth, and ends with 0 after the FIN.
int test_socket_to_pipe()
{
    int a, b, p[2];
    CHECK(make_pair(&a, &b) == 0 && pipe2(p) == 0);
    constexpr u32 LEN = 700000;
    pid_t pid = fork();
    if (pid == 0) {
        int r = send_pattern(a, LEN, 3, 7000);
        exit_(r == 0 && shutdown_(a, 1) == 0 ? 0 : 1);
    }
    utest::close(a);
    u32 total = 0;
    long n;
    while ((n = splice(b, nullptr, p[1], nullptr, 65536, 0)) > 0) {
        CHECK(n <= 65536);
        CHECK(read_pattern(p[0], total, n, 3));
        total += n;
    }
    CHECK(n == 0 && total == LEN);
    CHECK(splice(b, nullptr, p[1], nullptr, 100, 0) == 0);
    int st;
    CHECK(waitpid(pid, &st, 0) == pid && st == 0);
    return 0;
}

// The refusals and short results of a socket splice.
int test_socket_splice_edges()
{
    int a, b, p[2];
    CHECK(make_pair(&a, &b) == 0 && pipe2(p) == 0);
    // A socket has no position to read from.
    long long off = 5;
    CHECK(splice(b, &off, p[1], nullptr, 10, 0) == -EINVAL);
    // Nothing queued: a non-blocking socket says so at once.
    CHECK(set_nonblock(b, true) == 0);
    CHECK(splice(b, nullptr, p[1], nullptr, 100, 0) == -EAGAIN);
    CHECK(set_nonblock(b, false) == 0);

    // Less queued than asked for: a blocking splice returns what there is.
    CHECK(send_pattern(a, 1000, 9, 1000) == 0 && wait_inq(b, 1000));
    CHECK(splice(b, nullptr, p[1], nullptr, 400, 0) == 400);
    CHECK(splice(b, nullptr, p[1], nullptr, 65536, 0) == 600);
    CHECK(read_pattern(p[0], 0, 1000, 9));

    // A full pipe with SPLICE_F_NONBLOCK: nothing moves, nothing is lost.
    static u8 fill[65536];
    CHECK(write(p[1], fill, sizeof(fill)) == (int)sizeof(fill));
    CHECK(send_pattern(a, 300, 4, 300) == 0 && wait_inq(b, 300));
    CHECK(splice(b, nullptr, p[1], nullptr, 300, SPLICE_F_NONBLOCK) == -EAGAIN);
    CHECK(ioctl_int(b, SIOCINQ) == 300);
    CHECK(read(p[0], fill, sizeof(fill)) == (int)sizeof(fill));
    CHECK(read_pattern(b, 0, 300, 4));

    // Not connected, listening, and after the peer's FIN.
    int c = tcp_socket();
    CHECK(splice(c, nullptr, p[1], nullptr, 10, 0) == -ENOTCONN);
    CHECK(bind_to(c, LO, 0) == 0 && listen_(c, 1) == 0);
    CHECK(splice(c, nullptr, p[1], nullptr, 10, 0) == -ENOTCONN);
    CHECK(shutdown_(a, 1) == 0);
    CHECK(splice(b, nullptr, p[1], nullptr, 10, 0) == 0);
    return 0;
}

// Urgent data in the stream: a splice stops at the mark; past it the
// urgent byte is left out unless it is read inline.  Earlier a splice at
// the mark found nothing it could move and never returned.
int test_socket_splice_urgent()
{
    const struct {
        bool inline_;
        bool read_oob;
        const char* second;
    } cases[] = {
        {false, true, "def"},
        {false, false, "def"},
        {true, false, "Xdef"},
    };
    for (const auto& t : cases) {
        int a, b, p[2];
        CHECK(make_pair(&a, &b) == 0 && pipe2(p) == 0);
        CHECK(setopt(a, SOL_TCP, TCP_NODELAY, 1) == 0);
        if (t.inline_)
            CHECK(setopt(b, SOL_SOCKET, SO_OOBINLINE, 1) == 0);
        CHECK(send_(a, "abc", 3) == 3 && send_(a, "X", 1, MSG_OOB) == 1 && send_(a, "def", 3) == 3);
        // Read inline, the urgent byte and what follows count as queued.
        CHECK(wait_inq(b, t.inline_ ? 7 : 3));
        sleep_ms(20);
        CHECK(set_nonblock(b, true) == 0);
        char buf[8] = {};
        CHECK(splice(b, nullptr, p[1], nullptr, 100, 0) == 3);
        CHECK(read(p[0], buf, 3) == 3 && !memcmp(buf, "abc", 3));
        CHECK(ioctl_int(b, SIOCATMARK) == 1);
        if (t.read_oob)
            CHECK(recv_(b, buf, 1, MSG_OOB) == 1 && buf[0] == 'X');
        int n = strlen(t.second);
        CHECK(splice(b, nullptr, p[1], nullptr, 100, 0) == n);
        CHECK(read(p[0], buf, n) == n && !memcmp(buf, t.second, n));
        CHECK(ioctl_int(b, SIOCATMARK) == 0);
        CHECK(splice(b, nullptr, p[1], nullptr, 100, 0) == -EAGAIN);
        utest::close(a);
        utest::close(b);
        utest::close(p[0]);
        utest::close(p[1]);
    }
    return 0;
}

// A pipe drained into a socket: the far end gets the stream whole.
int test_pipe_to_socket()
{
    int a, b, p[2];
    CHECK(make_pair(&a, &b) == 0 && pipe2(p) == 0);
    constexpr u32 LEN = 500000;
    pid_t writer = fork();
    if (writer == 0) {
        utest::close(p[0]);
        static u8 buf[5000];
        for (u32 off = 0; off < LEN; off += sizeof(buf)) {
            for (u32 i = 0; i < sizeof(buf); i++)
                buf[i] = pattern(off + i, 11);
            if (write(p[1], buf, sizeof(buf)) != (int)sizeof(buf))
                exit_(1);
        }
        exit_(0);
    }
    utest::close(p[1]);
    pid_t reader = fork();
    if (reader == 0)
        exit_(recv_pattern(b, 11) == LEN ? 0 : 1);
    utest::close(b);
    u32 total = 0;
    long n;
    while ((n = splice(p[0], nullptr, a, nullptr, 65536, 0)) > 0)
        total += n;
    CHECK(n == 0 && total == LEN);
    CHECK(shutdown_(a, 1) == 0);
    int st;
    CHECK(waitpid(writer, &st, 0) == writer && st == 0);
    CHECK(waitpid(reader, &st, 0) == reader && st == 0);
    return 0;
}

// Pipe to socket: an empty pipe, a socket that cannot take more, and one
// shut for sending.
int test_pipe_to_socket_edges()
{
    int a, b, p[2];
    CHECK(make_pair(&a, &b) == 0 && pipe2(p) == 0);
    CHECK(splice(p[0], nullptr, a, nullptr, 100, SPLICE_F_NONBLOCK) == -EAGAIN);

    // The peer reads nothing: a non-blocking socket takes part of what
    // the pipe holds, then refuses; what it took arrives in order and the
    // rest stays in the pipe.
    CHECK(setopt(a, SOL_SOCKET, SO_SNDBUF, 8192) == 0);
    CHECK(set_nonblock(a, true) == 0);
    static u8 buf[65536];
    u32 written = 0, sent = 0;
    long n = 0;
    for (int round = 0; round < 200 && n >= 0; round++) {
        if (written - sent < sizeof(buf) / 2) {
            for (u32 i = 0; i < sizeof(buf) / 2; i++)
                buf[i] = pattern(written + i, 5);
            CHECK(write(p[1], buf, sizeof(buf) / 2) == (int)sizeof(buf) / 2);
            written += sizeof(buf) / 2;
        }
        n = splice(p[0], nullptr, a, nullptr, written - sent, 0);
        if (n > 0)
            sent += n;
    }
    CHECK(n == -EAGAIN && sent > 0);
    CHECK(read_pattern(p[0], sent, written - sent, 5));
    CHECK(read_pattern(b, 0, sent, 5));

    // Shut for sending: EPIPE (the signal is ignored here), the bytes stay.
    k_sigaction ign = {0, SIG_IGN, {}};
    CHECK(sigaction(SIGPIPE, &ign, nullptr) == 0);
    CHECK(shutdown_(a, 1) == 0);
    CHECK(write(p[1], "tail", 4) == 4);
    CHECK(splice(p[0], nullptr, a, nullptr, 4, 0) == -EPIPE);
    char t[4];
    CHECK(read(p[0], t, 4) == 4 && !memcmp(t, "tail", 4));
    return 0;
}

// A blocking reader while a bulk sender runs: segments that arrive while
// it sleeps are queued for it and copied straight into its buffer, in
// reads of several sizes; with tcp_low_latency set they are not.
int test_prequeue_direct_copy()
{
    const struct {
        int read_len, flags;
    } reads[] = {{65536, 0}, {3000, 0}, {200000, MSG_WAITALL}};
    constexpr u32 LEN = 1 << 20;
    static u8 buf[200000];
    for (int low_latency = 0; low_latency < 2; low_latency++) {
        CHECK(write_sysctl("/proc/sys/net/ipv4/tcp_low_latency", low_latency) == 0);
        for (const auto& r : reads) {
            long pre = proc_counter("/proc/net/netstat", "TcpExt", "TCPPrequeued");
            long direct = proc_counter("/proc/net/netstat", "TcpExt", "TCPDirectCopyFromPrequeue");
            CHECK(pre >= 0 && direct >= 0);
            int a, b;
            CHECK(make_pair(&a, &b) == 0);
            pid_t pid = fork();
            if (pid == 0) {
                utest::close(b);
                // Let the reader go to sleep first.
                sleep_ms(20);
                int s = send_pattern(a, LEN, 21, 8000);
                exit_(s == 0 && shutdown_(a, 1) == 0 ? 0 : 1);
            }
            utest::close(a);
            u32 total = 0;
            int n;
            while ((n = recv_(b, buf, r.read_len, r.flags)) > 0) {
                CHECK(r.flags != MSG_WAITALL || n == r.read_len || total + n == LEN);
                for (int i = 0; i < n; i++)
                    if (buf[i] != pattern(total + i, 21)) {
                        printf("    read %d: byte %u is %02x\n", r.read_len, total + i, buf[i]);
                        CHECK(false);
                    }
                total += n;
            }
            CHECK(n == 0 && total == LEN);
            int st;
            CHECK(waitpid(pid, &st, 0) == pid && st == 0);
            utest::close(b);
            long pre2 = proc_counter("/proc/net/netstat", "TcpExt", "TCPPrequeued");
            long direct2 = proc_counter("/proc/net/netstat", "TcpExt", "TCPDirectCopyFromPrequeue");
            if (low_latency) {
                CHECK(pre2 == pre && direct2 == direct);
            } else {
                CHECK(pre2 > pre);
                CHECK(direct2 > direct);
            }
        }
    }
    CHECK(write_sysctl("/proc/sys/net/ipv4/tcp_low_latency", 0) == 0);
    return 0;
}

// Spliced bytes and then the FIN, queued in repair mode, count as sent
// without leaving, each in a buffer of its own.  The retransmission timer
// then resends the paged segment, which must not take the FIN into a
// linear part it does not have; the peer gets the bytes and the end.
int test_retransmit_paged_then_fin()
{
    constexpr int TCP_REPAIR = 19, TCP_REPAIR_QUEUE = 20, TCP_SEND_QUEUE = 2;
    constexpr u32 LEN = 300;
    int a, b, p[2];
    CHECK(make_pair(&a, &b) == 0 && pipe2(p) == 0);
    static u8 buf[LEN];
    for (u32 i = 0; i < LEN; i++)
        buf[i] = pattern(i, 23);
    CHECK(write(p[1], buf, LEN) == (int)LEN);
    CHECK(setopt(a, SOL_TCP, TCP_REPAIR, 1) == 0);
    CHECK(setopt(a, SOL_TCP, TCP_REPAIR_QUEUE, TCP_SEND_QUEUE) == 0);
    CHECK(splice(p[0], nullptr, a, nullptr, LEN, 0) == LEN);
    CHECK(shutdown_(a, 1) == 0);
    CHECK(set_timeout(b, 10000) == 0);
    CHECK(recv_pattern(b, 23) == LEN);
    tcp_info info;
    CHECK(get_info(a, &info) == 0 && info.total_retrans >= 1);
    return 0;
}

const utest::test_case cases[] = {
    {"socket to pipe", test_socket_to_pipe},
    {"socket splice edges", test_socket_splice_edges},
    {"socket splice urgent", test_socket_splice_urgent},
    {"pipe to socket", test_pipe_to_socket},
    {"pipe to socket edges", test_pipe_to_socket_edges},
    {"prequeue direct copy", test_prequeue_direct_copy},
    {"retransmit paged then fin", test_retransmit_paged_then_fin},
};

}  // namespace

int main(int, char**, char**)
{
    sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    int fd = sock(AF_INET, SOCK_DGRAM, 0);
    struct {
        char name[16];
        short flags;
        char pad[14];
    } r = {{'l', 'o'}, 1, {}};
    sys(NR_IOCTL, fd, 0x8914, (long)&r);
    utest::close(fd);
    return utest::run_cases("tcp splice", cases);
}
