// TCP over the loopback interface: connect, accept and bulk data both
// ways, half-close, urgent data, resets, errors of the socket calls, the
// options of level 6 with TCP_INFO, and what /proc/net shows.
#include "tcp_util.h"

namespace {

using namespace tcpt;

constexpr u32 LO = ip(127, 0, 0, 1);

// A listener on an ephemeral loopback port; its port through *port.
int make_listener(u16* port, int backlog = 8)
{
    int l = tcp_socket();
    if (l < 0)
        return l;
    int r = bind_to(l, LO, 0);
    if (r) {
        printf("    bind: %d\n", r);
        return -1;
    }
    r = listen_(l, backlog);
    if (r) {
        printf("    listen: %d\n", r);
        return -1;
    }
    *port = local_port(l);
    return l;
}

// An accepted pair of connected sockets.
int make_pair(int* a, int* b)
{
    u16 port;
    int l = make_listener(&port);
    CHECK(l >= 0);
    *a = tcp_socket();
    CHECK(connect_to(*a, LO, port) == 0);
    *b = accept_(l);
    CHECK(*b >= 0);
    utest::close(l);
    return 0;
}

// Megabytes in both directions at once: a writer and a reader process on
// each end, each reader checks the stream it gets.
int test_bulk_both_ways()
{
    int a, b;
    CHECK(make_pair(&a, &b) == 0);
    constexpr u32 LEN = 3 << 20;
    pid_t pids[3];
    pids[0] = fork();
    if (pids[0] == 0) {
        utest::close(a);
        int r = send_pattern(b, LEN, 7, 5000);
        exit_(r == 0 && shutdown_(b, 1) == 0 ? 0 : 1);
    }
    pids[1] = fork();
    if (pids[1] == 0) {
        utest::close(a);
        exit_(recv_pattern(b, 9) == (long)LEN ? 0 : 2);
    }
    pids[2] = fork();
    if (pids[2] == 0) {
        int r = send_pattern(a, LEN, 9, 16384);
        exit_(r == 0 && shutdown_(a, 1) == 0 ? 0 : 3);
    }
    utest::close(b);
    CHECK(recv_pattern(a, 7) == (long)LEN);
    for (pid_t pid : pids) {
        int status = -1;
        CHECK(waitpid(pid, &status, 0) == pid && status == 0);
    }
    tcp_info info;
    CHECK(get_info(a, &info) == 0);
    CHECK(info.snd_mss > 1000 && info.rtt > 0);
    CHECK((info.options & 1) && (info.options & 2) && (info.options & 4));
    utest::close(a);
    return 0;
}

// A file sent with sendfile goes out as page fragments shared with the page
// cache: between ordinary writes, from an odd offset and across page
// boundaries, the stream arrives whole and in order.
int test_sendfile()
{
    constexpr long NR_SENDFILE = 4207;
    constexpr u32 LEN = 600000, HEAD = 1001, TAIL = 999, SEED = 11;
    int f = utest::open("/sendfile.dat", utest::O_RDWR | utest::O_CREAT | utest::O_TRUNC, 0644);
    CHECK(f >= 0);
    static u8 buf[16384];
    for (u32 off = 0; off < LEN;) {
        u32 n = LEN - off < sizeof(buf) ? LEN - off : sizeof(buf);
        for (u32 i = 0; i < n; i++)
            buf[i] = pattern(off + i, SEED);
        CHECK(write(f, buf, n) == (long)n);
        off += n;
    }
    int a, b;
    CHECK(make_pair(&a, &b) == 0);
    pid_t pid = fork();
    if (pid == 0) {
        utest::close(a);
        exit_(recv_pattern(b, SEED) == (long)LEN ? 0 : 2);
    }
    utest::close(b);
    for (u32 i = 0; i < HEAD; i++)
        buf[i] = pattern(i, SEED);
    CHECK(send_(a, buf, HEAD) == (int)HEAD);
    long off = HEAD;
    CHECK(sys(NR_SENDFILE, a, f, (long)&off, 300000) == 300000 && off == HEAD + 300000);
    long rest = LEN - TAIL - off;
    CHECK(sys(NR_SENDFILE, a, f, (long)&off, rest) == rest && off == (long)(LEN - TAIL));
    for (u32 i = 0; i < TAIL; i++)
        buf[i] = pattern(LEN - TAIL + i, SEED);
    CHECK(send_(a, buf, TAIL) == (int)TAIL);
    CHECK(shutdown_(a, 1) == 0);
    int status = -1;
    CHECK(waitpid(pid, &status, 0) == pid && status == 0);
    utest::close(a);
    utest::close(f);
    return 0;
}

// Write sizes around the MSS and tiny writes with Nagle off arrive whole
// and in order.
int test_write_sizes()
{
    int a, b;
    CHECK(make_pair(&a, &b) == 0);
    CHECK(setopt(a, SOL_TCP, TCP_NODELAY, 1) == 0);
    static u8 buf[70000], in[70000];
    constexpr int sizes[] = {1, 2, 535, 536, 537, 16383, 16384, 16385, 65535, 65536, 70000};
    for (int size : sizes) {
        for (int i = 0; i < size; i++)
            buf[i] = pattern(i, size);
        CHECK(send_(a, buf, size) == size);
        CHECK(recv_(b, in, size, MSG_WAITALL) == size);
        CHECK(memcmp(buf, in, size) == 0);
    }
    utest::close(a);
    utest::close(b);
    return 0;
}

// Half-close: the reader sees end of stream yet can still answer; a peek
// leaves data in place.
int test_half_close()
{
    int a, b;
    CHECK(make_pair(&a, &b) == 0);
    CHECK(send_(a, "hello", 5) == 5);
    CHECK(shutdown_(a, 1) == 0);
    char buf[16];
    CHECK(recv_(b, buf, sizeof(buf), MSG_PEEK | MSG_WAITALL) == 5);
    CHECK(recv_(b, buf, sizeof(buf), MSG_WAITALL) == 5 && !memcmp(buf, "hello", 5));
    CHECK(recv_(b, buf, sizeof(buf)) == 0);
    CHECK(send_(b, "back", 4) == 4);
    CHECK(recv_(a, buf, 4, MSG_WAITALL) == 4 && !memcmp(buf, "back", 4));
    // Writing after our own shutdown fails with a broken pipe.
    CHECK(send_(a, "x", 1, MSG_NOSIGNAL) == -EPIPE);
    utest::close(b);
    CHECK(recv_(a, buf, sizeof(buf)) == 0);
    utest::close(a);
    return 0;
}

// Urgent data: the byte is read apart with MSG_OOB and the stream around
// it stays in order.
int test_urgent()
{
    int a, b;
    CHECK(make_pair(&a, &b) == 0);
    CHECK(send_(a, "ab", 2) == 2);
    CHECK(send_(a, "!", 1, MSG_OOB) == 1);
    CHECK(send_(a, "cd", 2) == 2);
    char buf[8];
    CHECK(recv_(b, buf, 2, MSG_WAITALL) == 2 && !memcmp(buf, "ab", 2));
    char c = 0;
    int tries = 0;
    int n;
    while ((n = recv_(b, &c, 1, MSG_OOB)) == -EAGAIN && tries++ < 100)
        sys(nr::sched_yield);
    CHECK(n == 1 && c == '!');
    CHECK(recv_(b, buf, 2, MSG_WAITALL) == 2 && !memcmp(buf, "cd", 2));
    // A second read of the same urgent byte is refused.
    CHECK(recv_(b, &c, 1, MSG_OOB) == -EINVAL);
    utest::close(a);
    utest::close(b);
    return 0;
}

// Closing with unread data resets the peer; a connect to a closed port is
// refused.
int test_resets()
{
    int a, b;
    CHECK(make_pair(&a, &b) == 0);
    CHECK(send_(a, "unread", 6) == 6);
    char buf[8];
    CHECK(recv_(b, buf, 1) == 1);
    utest::close(b);
    int n;
    int tries = 0;
    while ((n = recv_(a, buf, sizeof(buf))) > 0 && tries++ < 10)
        ;
    CHECK(n == -ECONNRESET);
    utest::close(a);

    u16 port;
    int l = make_listener(&port);
    CHECK(l >= 0);
    utest::close(l);
    int c = tcp_socket();
    CHECK(connect_to(c, LO, port) == -ECONNREFUSED);
    // The failed socket can connect again.
    l = make_listener(&port);
    CHECK(connect_to(c, LO, port) == 0);
    CHECK(connect_to(c, LO, port) == -EISCONN);
    utest::close(c);
    utest::close(l);
    return 0;
}

// The socket calls' errors: a busy port, accept without a connection,
// recv before connect, non-blocking connect in progress.
int test_call_errors()
{
    u16 port;
    int l = make_listener(&port);
    CHECK(l >= 0);
    int d = tcp_socket();
    CHECK(bind_to(d, LO, port) == -EADDRINUSE);
    // Re-listening changes only the backlog.
    CHECK(listen_(l, 3) == 0);
    int flags = sys(NR_FCNTL, l, F_GETFL);
    CHECK(sys(NR_FCNTL, l, F_SETFL, flags | O_NONBLOCK) == 0);
    CHECK(accept_(l) == -EAGAIN);
    char c;
    CHECK(recv_(d, &c, 1) == -ENOTCONN);
    CHECK(send_(d, "x", 1, MSG_NOSIGNAL) == -EPIPE);
    CHECK(sys(NR_FCNTL, d, F_SETFL, sys(NR_FCNTL, d, F_GETFL) | O_NONBLOCK) == 0);
    int r = connect_to(d, LO, port);
    CHECK(r == -EINPROGRESS || r == 0);
    struct {
        int fd;
        short events, revents;
    } pfd = {d, 4, 0};
    CHECK(sys(NR_POLL, (long)&pfd, 1, 5000) == 1 && (pfd.revents & 4));
    int err = -1;
    CHECK(getopt(d, SOL_SOCKET, SO_ERROR, &err) == 0 && err == 0);
    // The first connect after completion reports it; the next one finds
    // the socket connected.
    CHECK(connect_to(d, LO, port) == 0);
    CHECK(connect_to(d, LO, port) == -EISCONN);
    utest::close(d);
    utest::close(l);
    return 0;
}

// Options of level 6 on a fresh socket: the defaults TCP_INFO reports,
// bounds of the settable values, the congestion-control choice.
int test_options()
{
    int s = tcp_socket();
    tcp_info info;
    CHECK(get_info(s, &info) == 0);
    CHECK(info.state == 7 && info.rto == 1000000 && info.snd_mss == 536 && info.snd_cwnd == 10);
    const struct {
        int name, value, result;
    } cases[] = {
        {TCP_MAXSEG, 87, -EINVAL},      {TCP_MAXSEG, 88, 0},         {TCP_MAXSEG, 32768, -EINVAL},
        {TCP_KEEPIDLE, 0, -EINVAL},     {TCP_KEEPIDLE, 32767, 0},    {TCP_KEEPIDLE, 32768, -EINVAL},
        {TCP_KEEPINTVL, 5, 0},          {TCP_KEEPCNT, 128, -EINVAL}, {TCP_KEEPCNT, 3, 0},
        {TCP_SYNCNT, 0, -EINVAL},       {TCP_SYNCNT, 2, 0},          {TCP_USER_TIMEOUT, -1, -EINVAL},
        {TCP_WINDOW_CLAMP, 0, 0},       {TCP_WINDOW_CLAMP, 10, 0},   {TCP_LINGER2, -1, 0},
        {TCP_DEFER_ACCEPT, 5, 0},       {14, 1, -ENOPROTOOPT},       {99, 1, -ENOPROTOOPT},
    };
    for (const auto& c : cases) {
        int r = setopt(s, SOL_TCP, c.name, c.value);
        if (r != c.result) {
            printf("    option %d = %d: %d, expected %d\n", c.name, c.value, r, c.result);
            return 1;
        }
    }
    int v;
    CHECK(getopt(s, SOL_TCP, TCP_KEEPIDLE, &v) == 0 && v == 32767);
    CHECK(getopt(s, SOL_TCP, TCP_KEEPCNT, &v) == 0 && v == 3);
    CHECK(getopt(s, SOL_TCP, TCP_WINDOW_CLAMP, &v) == 0 && v == 1116);
    CHECK(getopt(s, SOL_TCP, TCP_LINGER2, &v) == 0 && v == -1);
    CHECK(getopt(s, SOL_TCP, TCP_DEFER_ACCEPT, &v) == 0 && v == 7);
    CHECK(getopt(s, SOL_TCP, TCP_MAXSEG, &v) == 0 && v == 536);

    char name[16] = {};
    int len = sizeof(name);
    CHECK(sys(NR_SETSOCKOPT, s, SOL_TCP, TCP_CONGESTION, (long)"reno", 4) == 0);
    CHECK(sys(NR_GETSOCKOPT, s, SOL_TCP, TCP_CONGESTION, (long)name, (long)&len) == 0 && !strcmp(name, "reno"));
    CHECK(sys(NR_SETSOCKOPT, s, SOL_TCP, TCP_CONGESTION, (long)"nosuch", 6) == -ENOENT);
    CHECK(sys(NR_SETSOCKOPT, s, SOL_TCP, TCP_CONGESTION, (long)"", 0) == -EINVAL);
    utest::close(s);

    // The system's choices.
    static char text[256];
    CHECK(utest::slurp("/proc/sys/net/ipv4/tcp_congestion_control", text, sizeof(text)) > 0);
    CHECK(!memcmp(text, "cubic\n", 6));
    CHECK(utest::slurp("/proc/sys/net/ipv4/tcp_available_congestion_control", text, sizeof(text)) > 0);
    CHECK(!memcmp(text, "cubic reno\n", 11));
    return 0;
}

// A connection as /proc/net/tcp shows it, and the counters it moved.
int test_proc_files()
{
    long opens = proc_counter("/proc/net/snmp", "Tcp", "ActiveOpens");
    long passive = proc_counter("/proc/net/snmp", "Tcp", "PassiveOpens");
    long out = proc_counter("/proc/net/snmp", "Tcp", "OutSegs");
    CHECK(opens >= 0 && passive >= 0 && out >= 0);
    u16 port;
    int l = make_listener(&port);
    CHECK(l >= 0);
    int a = tcp_socket();
    CHECK(connect_to(a, LO, port) == 0);
    int b = accept_(l);
    CHECK(b >= 0);
    CHECK(proc_counter("/proc/net/snmp", "Tcp", "ActiveOpens") == opens + 1);
    CHECK(proc_counter("/proc/net/snmp", "Tcp", "PassiveOpens") == passive + 1);
    CHECK(proc_counter("/proc/net/snmp", "Tcp", "CurrEstab") >= 2);
    CHECK(proc_counter("/proc/net/snmp", "Tcp", "OutSegs") >= out + 3);
    CHECK(proc_counter("/proc/net/netstat", "TcpExt", "TW") >= 0);

    // Earlier cases leave TIME-WAIT rows behind.
    static char text[131072];
    CHECK(utest::slurp("/proc/net/tcp", text, sizeof(text)) > 0);
    // Header and every row are 150 bytes long.
    int lines = 0;
    for (char* p = text; *p;) {
        char* nl = p;
        while (*nl && *nl != '\n')
            nl++;
        CHECK(nl - p == 149);
        lines++;
        p = *nl ? nl + 1 : nl;
    }
    CHECK(lines >= 4);
    char want[] = "0100007F:XXXX 00000000:0000 0A";
    for (int k = 0; k < 4; k++)
        want[9 + k] = "0123456789ABCDEF"[(port >> (12 - 4 * k)) & 15];
    bool listener = false, established = false;
    for (char* p = text; *p; p++) {
        if (!memcmp(p, want, strlen(want)))
            listener = true;
        if (!memcmp(p, "0100007F:", 9) && p[13] == ' ' && !memcmp(p + 27, " 01 ", 4))
            established = true;
    }
    CHECK(listener && established);

    // Read in pieces smaller than a row, the listing resumes where the
    // last piece stopped: the same rows (the addresses and state of each,
    // timers aside), numbered in order, none repeated or skipped.
    static char pieces[131072];
    int fd = utest::open("/proc/net/tcp", utest::O_RDONLY);
    CHECK(fd >= 0);
    int total = 0;
    for (int n; (n = read(fd, pieces + total, 97)) > 0;)
        total += n;
    pieces[total] = 0;
    utest::close(fd);
    CHECK(total == (int)strlen(text));
    int row = -1;
    for (int off = 0; off < total; off += 150, row++) {
        CHECK(pieces[off + 149] == '\n');
        if (row < 0)
            continue;
        int sl = 0;
        for (const char* q = pieces + off; *q != ':'; q++)
            if (*q != ' ')
                sl = sl * 10 + (*q - '0');
        CHECK(sl == row);
        CHECK(!memcmp(pieces + off, text + off, 36));
    }
    CHECK(row == lines - 1);
    utest::close(a);
    utest::close(b);
    utest::close(l);
    return 0;
}

// Many connections through one listener, the backlog full while nobody
// accepts: every connect completes once the listener accepts.
int test_many_connections()
{
    u16 port;
    int l = make_listener(&port, 4);
    CHECK(l >= 0);
    constexpr int N = 12;
    pid_t pid = fork();
    if (pid == 0) {
        for (int i = 0; i < N; i++) {
            int c = tcp_socket();
            if (connect_to(c, LO, port))
                exit_(10 + i);
            u8 v = (u8)i;
            if (send_(c, &v, 1) != 1)
                exit_(40 + i);
            utest::close(c);
        }
        exit_(0);
    }
    bool seen[N] = {};
    for (int i = 0; i < N; i++) {
        int c = accept_(l);
        CHECK(c >= 0);
        u8 v = 0xff;
        CHECK(recv_(c, &v, 1) == 1 && v < N && !seen[v]);
        seen[v] = true;
        utest::close(c);
    }
    int status = -1;
    CHECK(waitpid(pid, &status, 0) == pid && status == 0);
    utest::close(l);
    return 0;
}


// Many one-byte segments for a reader that does not read: each would cost
// a whole buffer and fill the receive buffer long before the window.  The
// receiver joins them to the queue's tail buffer (or compacts the queue)
// instead of dropping, and the stream arrives whole.
int test_receive_collapse()
{
    int a, b;
    u16 port;
    int l = make_listener(&port);
    CHECK(l >= 0);
    b = tcp_socket();
    CHECK(setopt(b, SOL_SOCKET, SO_RCVBUF, 4096) == 0);
    CHECK(connect_to(b, LO, port) == 0);
    a = accept_(l);
    CHECK(a >= 0);
    utest::close(l);
    CHECK(setopt(a, SOL_TCP, TCP_NODELAY, 1) == 0);
    long collapsed = proc_counter("/proc/net/netstat", "TcpExt", "TCPRcvCollapsed");
    long coalesced = proc_counter("/proc/net/netstat", "TcpExt", "TCPRcvCoalesce");
    long pruned = proc_counter("/proc/net/netstat", "TcpExt", "RcvPruned");
    constexpr int N = 300;
    for (int i = 0; i < N; i++) {
        u8 v = pattern(i, 5);
        CHECK(send_(a, &v, 1) == 1);
    }
    sleep_ms(500);
    CHECK(proc_counter("/proc/net/netstat", "TcpExt", "TCPRcvCoalesce") +
              proc_counter("/proc/net/netstat", "TcpExt", "TCPRcvCollapsed") >
          coalesced + collapsed);
    CHECK(proc_counter("/proc/net/netstat", "TcpExt", "RcvPruned") == pruned);
    CHECK(shutdown_(a, 1) == 0);
    CHECK(recv_pattern(b, 5) == N);
    utest::close(a);
    utest::close(b);
    return 0;
}

// Actively closed connections wait in TIME-WAIT on the death row: more
// than one reaping pass can take at once end their 60-second wait together
// (the rest is left to the work item); with recycling, a peer whose
// timestamps are remembered waits 3.5 RTOs on the fine calendar wheel.
int test_time_wait()
{
    u16 port;
    int l = make_listener(&port, 16);
    CHECK(l >= 0);
    constexpr int N = 130;
    long tw = proc_counter("/proc/net/netstat", "TcpExt", "TW");
    CHECK(tw >= 0);
    for (int i = 0; i < N; i++) {
        int c = tcp_socket();
        CHECK(connect_to(c, LO, port) == 0);
        int a = accept_(l);
        CHECK(a >= 0);
        utest::close(c);
        u8 v;
        CHECK(recv_(a, &v, 1) == 0);
        utest::close(a);
    }
    sleep_ms(200);
    CHECK(count_tcp_rows(port, 6) == N);
    sleep_ms(40000);
    CHECK(count_tcp_rows(port, 6) == N);
    // A full wait ends within one hangman period after 60 s.
    sleep_ms(30000);
    CHECK(count_tcp_rows(port, 6) == 0);
    // Earlier cases' mini-socks may end meanwhile too.
    CHECK(proc_counter("/proc/net/netstat", "TcpExt", "TW") >= tw + N);

    CHECK(write_sysctl("/proc/sys/net/ipv4/tcp_tw_recycle", 1) == 0);
    long killed = proc_counter("/proc/net/netstat", "TcpExt", "TWKilled");
    for (int i = 0; i < 3; i++) {
        int c = tcp_socket();
        CHECK(connect_to(c, LO, port) == 0);
        int a = accept_(l);
        CHECK(a >= 0);
        utest::close(c);
        u8 v;
        CHECK(recv_(a, &v, 1) == 0);
        utest::close(a);
    }
    sleep_ms(100);
    CHECK(count_tcp_rows(port, 6) == 3);
    sleep_ms(2000);
    CHECK(write_sysctl("/proc/sys/net/ipv4/tcp_tw_recycle", 0) == 0);
    CHECK(count_tcp_rows(port, 6) == 0);
    CHECK(proc_counter("/proc/net/netstat", "TcpExt", "TWKilled") == killed + 3);
    utest::close(l);
    return 0;
}

// Writes a text into a /proc/sys file; 0 or an error.
int write_text(const char* path, const char* text)
{
    int fd = utest::open(path, 1);
    if (fd < 0)
        return fd;
    int n = strlen(text);
    int r = (int)write(fd, text, n);
    utest::close(fd);
    return r == n ? 0 : -1;
}

// Port-0 binds skip the reserved ports of the local range; an explicit
// bind still gets one.
int test_reserved_ports()
{
    constexpr const char* reserved = "/proc/sys/net/ipv4/ip_local_reserved_ports";
    constexpr const char* range = "/proc/sys/net/ipv4/ip_local_port_range";
    CHECK(write_text(reserved, "40000-40099,40101\n") == 0);
    char text[64] = {};
    CHECK(utest::slurp(reserved, text, sizeof(text)) > 0 && !strcmp(text, "40000-40099,40101\n"));
    CHECK(write_text(range, "40000 40103\n") == 0);
    int fds[4];
    bool taken[4] = {};
    for (int i = 0; i < 3; i++) {
        fds[i] = tcp_socket();
        CHECK(bind_to(fds[i], LO, 0) == 0);
        u16 port = local_port(fds[i]);
        CHECK(port == 40100 || port == 40102 || port == 40103);
        CHECK(!taken[port - 40100]);
        taken[port - 40100] = true;
    }
    fds[3] = tcp_socket();
    CHECK(bind_to(fds[3], LO, 0) == -EADDRINUSE);
    CHECK(bind_to(fds[3], LO, 40000) == 0);
    CHECK(write_text(range, "32768 61000\n") == 0);
    CHECK(write_text(reserved, "\n") == 0);
    CHECK(utest::slurp(reserved, text, sizeof(text)) == 1);
    for (int fd : fds)
        utest::close(fd);
    return 0;
}

// A close with lingering on and a zero linger time resets the peer and
// counts as an abort on data.
int test_linger_zero()
{
    int a, b;
    CHECK(make_pair(&a, &b) == 0);
    int lg[2] = {1, 0};
    CHECK(sys(NR_SETSOCKOPT, a, SOL_SOCKET, SO_LINGER, (long)lg, sizeof(lg)) == 0);
    long on_data = proc_counter("/proc/net/netstat", "TcpExt", "TCPAbortOnData");
    long on_linger = proc_counter("/proc/net/netstat", "TcpExt", "TCPAbortOnLinger");
    utest::close(a);
    char c;
    CHECK(recv_(b, &c, 1) == -ECONNRESET);
    CHECK(proc_counter("/proc/net/netstat", "TcpExt", "TCPAbortOnData") == on_data + 1);
    CHECK(proc_counter("/proc/net/netstat", "TcpExt", "TCPAbortOnLinger") == on_linger);
    utest::close(b);
    return 0;
}

// The sock addresses of /proc/net/tcp obey kptr_restrict: hidden at 2,
// shown to root (who may read the kernel log) at 1 and to all at 0.
int test_proc_pointers()
{
    constexpr const char* knob = "/proc/sys/kernel/kptr_restrict";
    u16 port;
    int l = make_listener(&port);
    CHECK(l >= 0);
    static char text[131072];
    constexpr int levels[] = {2, 1, 0};
    for (int level : levels) {
        CHECK(write_sysctl(knob, level) == 0);
        CHECK(utest::slurp("/proc/net/tcp", text, sizeof(text)) > 0);
        int rows = 0, shown = 0;
        char* line = text;
        while (*line && *line != '\n')
            line++;
        for (line++; *line;) {
            // The twelfth field is the address.
            char* p = line;
            for (int f = 0; f < 11; f++) {
                while (*p == ' ')
                    p++;
                while (*p && *p != ' ' && *p != '\n')
                    p++;
            }
            while (*p == ' ')
                p++;
            bool zero = true;
            int digits = 0;
            for (; *p && *p != ' ' && *p != '\n'; p++, digits++)
                zero = zero && *p == '0';
            CHECK(digits == 8);
            rows++;
            shown += !zero;
            while (*line && *line != '\n')
                line++;
            if (*line)
                line++;
        }
        CHECK(rows >= 1);
        CHECK(level == 2 ? shown == 0 : shown == rows);
    }
    utest::close(l);
    return 0;
}

// A handshake whose SYN-ACK had to be sent again gives no RTT sample
// without timestamps: the ACK may answer either SYN-ACK.  The SYN-ACK
// timeout is counted.
int test_handshake_rtt_after_synack_retransmit()
{
    CHECK(write_sysctl("/proc/sys/net/ipv4/tcp_timestamps", 0) == 0);
    u16 port;
    int l = make_listener(&port);
    CHECK(l >= 0);
    // The bare ACK is not taken; the listener's SYN-ACK timeout resends.
    CHECK(setopt(l, SOL_TCP, TCP_DEFER_ACCEPT, 1) == 0);
    long timeouts = proc_counter("/proc/net/netstat", "TcpExt", "TCPTimeouts");
    int c = tcp_socket();
    CHECK(connect_to(c, LO, port) == 0);
    int a = accept_(l);
    CHECK(a >= 0);
    CHECK(write_sysctl("/proc/sys/net/ipv4/tcp_timestamps", 1) == 0);
    tcp_info info;
    CHECK(get_info(a, &info) == 0);
    CHECK(info.total_retrans >= 1);
    CHECK(info.rtt < 100000);
    CHECK(proc_counter("/proc/net/netstat", "TcpExt", "TCPTimeouts") > timeouts);
    utest::close(c);
    utest::close(a);
    utest::close(l);
    return 0;
}

constexpr int SO_REUSEPORT = 0x0200;
constexpr long NR_SETRESUID = 4185;

// A socket made with effective uid `uid` (its owner uid), with the reuse
// options asked for.
int socket_as(unsigned uid, bool reuseaddr, bool reuseport)
{
    if (uid && sys(NR_SETRESUID, -1, uid, -1))
        return -1;
    int fd = tcp_socket();
    if (uid)
        sys(NR_SETRESUID, -1, 0, -1);
    if (fd < 0 || (reuseaddr && setopt(fd, SOL_SOCKET, SO_REUSEADDR, 1)) ||
        (reuseport && setopt(fd, SOL_SOCKET, SO_REUSEPORT, 1)))
        return -1;
    return fd;
}

// Who may join a port someone holds: port sharing needs the option on
// both and the same owner; address reuse never joins a listener.
int test_bind_conflicts()
{
    struct {
        bool port1, addr1, listen1, port2, addr2;
        unsigned uid2;
        u32 addr;
        int want;
    } cases[] = {
        {true, false, true, true, false, 0, LO, 0},
        {true, false, false, true, false, 0, LO, 0},
        {true, false, true, true, false, 1000, LO, -EADDRINUSE},
        {true, false, true, false, false, 0, LO, -EADDRINUSE},
        {false, false, true, true, false, 0, LO, -EADDRINUSE},
        {true, false, true, true, false, 1000, 0, -EADDRINUSE},
        {false, true, true, false, true, 0, LO, -EADDRINUSE},
        {false, true, false, false, true, 0, LO, 0},
        {false, false, false, false, false, 0, LO, -EADDRINUSE},
    };
    for (auto& c : cases) {
        int a = socket_as(0, c.addr1, c.port1);
        CHECK(a >= 0);
        CHECK(bind_to(a, LO, 0) == 0);
        u16 port = local_port(a);
        if (c.listen1)
            CHECK(listen_(a, 4) == 0);
        int b = socket_as(c.uid2, c.addr2, c.port2);
        CHECK(b >= 0);
        int r = bind_to(b, c.addr, port);
        if (r != c.want)
            printf("    case %d: bind gave %d\n", (int)(&c - cases), r);
        CHECK(r == c.want);
        // A joined sharer may listen too.
        if (r == 0 && c.port1 && c.port2)
            CHECK(listen_(b, 4) == 0);
        utest::close(b);
        utest::close(a);
    }
    return 0;
}

// Two listeners sharing a port both get connections, spread by the flow
// hash; the port stays closed to a third listener of another owner.
int test_reuseport_spread()
{
    int l[2];
    l[0] = socket_as(0, false, true);
    CHECK(l[0] >= 0 && bind_to(l[0], LO, 0) == 0 && listen_(l[0], 32) == 0);
    u16 port = local_port(l[0]);
    l[1] = socket_as(0, false, true);
    CHECK(l[1] >= 0 && bind_to(l[1], LO, port) == 0 && listen_(l[1], 32) == 0);
    int other = socket_as(1000, false, true);
    CHECK(other >= 0 && bind_to(other, LO, port) == -EADDRINUSE);
    utest::close(other);

    constexpr int N = 16;
    int c[N];
    for (int i = 0; i < N; i++) {
        c[i] = tcp_socket();
        CHECK(connect_to(c[i], LO, port) == 0);
    }
    int got[2] = {};
    for (int k = 0; k < 2; k++) {
        CHECK(set_timeout(l[k], 300) == 0);
        int a;
        while ((a = accept_(l[k])) >= 0) {
            got[k]++;
            utest::close(a);
        }
        CHECK(a == -EAGAIN);
    }
    printf("    spread %d/%d\n", got[0], got[1]);
    CHECK(got[0] + got[1] == N);
    CHECK(got[0] > 0 && got[1] > 0);
    for (int fd : c)
        utest::close(fd);
    utest::close(l[0]);
    utest::close(l[1]);
    return 0;
}

// ECN negotiation by the system setting: the namespace starts at 2; asked
// for on active opens with 1, only accepted with 2, off with 0 (both ends
// read the one setting). Once on, both ends agree, and data leaves marked
// ECN-capable, which the receiver shows as ECN seen.
int test_ecn_negotiation()
{
    constexpr const char* ecn = "/proc/sys/net/ipv4/tcp_ecn";
    constexpr u8 OPT_ECN = 0x08, OPT_ECN_SEEN = 0x10;
    char boot[8];
    CHECK(utest::slurp(ecn, boot, sizeof(boot)) == 2 && boot[0] == '2');
    constexpr int settings[] = {1, 2, 0};
    for (int setting : settings) {
        const bool on = setting == 1;
        CHECK(write_sysctl(ecn, setting) == 0);
        int a, b;
        CHECK(make_pair(&a, &b) == 0);
        CHECK(send_pattern(a, 20000, 3, 1000) == 0);
        CHECK(shutdown_(a, 1) == 0);
        CHECK(recv_pattern(b, 3) == 20000);
        tcp_info ia, ib;
        CHECK(get_info(a, &ia) == 0 && get_info(b, &ib) == 0);
        const u8 want = on ? OPT_ECN : 0;
        if ((ia.options & OPT_ECN) != want || (ib.options & OPT_ECN) != want ||
            (ib.options & OPT_ECN_SEEN) != (on ? OPT_ECN_SEEN : 0) || (ia.options & OPT_ECN_SEEN)) {
            printf("    tcp_ecn %d: options 0x%x and 0x%x\n", setting, ia.options, ib.options);
            return 1;
        }
        utest::close(a);
        utest::close(b);
    }
    CHECK(write_sysctl(ecn, 2) == 0);
    return 0;
}

// The loopback device segments what it carries itself: with an Ethernet
// MTU set on it, a bulk write still leaves as packets of many segments
// each, longer than the MTU, as a packet socket on the device sees them;
// the stream arrives whole.
int test_large_segments_on_loopback()
{
    constexpr int AF_PACKET = 17, SIOCGIFMTU = 0x8921, SIOCSIFMTU = 0x8922;
    struct {
        u16 family, protocol;
        int ifindex;
        u16 hatype;
        u8 pkttype, halen;
        u8 addr[8];
    } ll = {AF_PACKET, be16(0x0800), 1, 0, 0, 0, {}};
    int tap = sock(AF_PACKET, SOCK_DGRAM, be16(0x0800));
    CHECK(tap >= 0 && sys(NR_BIND, tap, (long)&ll, sizeof(ll)) == 0);
    int big = 1 << 20;
    CHECK(sys(NR_SETSOCKOPT, tap, SOL_SOCKET, SO_RCVBUF, (long)&big, sizeof(big)) == 0);
    struct {
        char name[16];
        int mtu;
        char pad[12];
    } ifr = {{'l', 'o'}, 0, {}};
    CHECK(sys(NR_IOCTL, tap, SIOCGIFMTU, (long)&ifr) == 0);
    const int saved_mtu = ifr.mtu;
    ifr.mtu = 1500;
    CHECK(sys(NR_IOCTL, tap, SIOCSIFMTU, (long)&ifr) == 0);
    int a, b;
    int made = make_pair(&a, &b);
    long got = -1;
    if (made == 0) {
        pid_t writer = fork();
        if (writer == 0)
            exit_(send_pattern(a, 1 << 20, 5, 16384) == 0 && shutdown_(a, 1) == 0 ? 0 : 1);
        utest::close(a);
        got = recv_pattern(b, 5);
        int status = -1;
        waitpid(writer, &status, 0);
    }
    ifr.mtu = saved_mtu;
    CHECK(sys(NR_IOCTL, tap, SIOCSIFMTU, (long)&ifr) == 0);
    CHECK(made == 0 && got == 1 << 20);
    static u8 frame[70000];
    int longest = 0;
    for (int n; (n = sys(NR_RECVFROM, tap, (long)frame, sizeof(frame), MSG_DONTWAIT, 0, 0)) > 0;)
        if (frame[9] == 6 && n > longest)
            longest = n;
    printf("    longest TCP packet %d bytes\n", longest);
    CHECK(longest > 1500);
    utest::close(tap);
    return 0;
}

constexpr utest::test_case cases[] = {
    {"half close", test_half_close},         {"urgent data", test_urgent},
    {"resets", test_resets},                 {"call errors", test_call_errors},
    {"options", test_options},               {"proc files", test_proc_files},
    {"many connections", test_many_connections}, {"write sizes", test_write_sizes},
    {"bulk both ways", test_bulk_both_ways}, {"time wait", test_time_wait},
    {"receive collapse", test_receive_collapse}, {"reserved ports", test_reserved_ports},
    {"linger zero", test_linger_zero},       {"proc pointers", test_proc_pointers},
    {"handshake rtt", test_handshake_rtt_after_synack_retransmit},
    {"sendfile", test_sendfile},
    {"bind conflicts", test_bind_conflicts},
    {"reuseport spread", test_reuseport_spread},
    {"ecn negotiation", test_ecn_negotiation},
    {"large segments on loopback", test_large_segments_on_loopback},
};

}  // namespace

int main(int, char**, char**)
{
    sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    // Loopback up; it takes 127.0.0.1 by itself.
    int fd = sock(AF_INET, SOCK_DGRAM, 0);
    struct {
        char name[16];
        short flags;
        char pad[14];
    } r = {{'l', 'o'}, 1, {}};
    sys(NR_IOCTL, fd, 0x8914, (long)&r);
    utest::close(fd);
    return utest::run_cases("tcp", cases);
}
