// TCP gives its memory back.  Exchanges over loopback, or (argument
// "host") with tcp_mem_client.py on the host through the user-mode
// back-end, must leave every slab cache and MemFree where they were once
// their sockets are gone; /proc/net/sockstat's TCP "mem" must count what
// the queues hold while they hold it and return to 0.
#include "tcp_util.h"

namespace {

using namespace tcpt;
using utest::close;

constexpr u32 LO = ip(127, 0, 0, 1);
constexpr unsigned SIOCSIFFLAGS = 0x8914, SIOCSIFADDR = 0x8916, SIOCSIFNETMASK = 0x891c;
constexpr u16 HOST_PORT = 7;
constexpr int MSG = 1000;

long parse_num(const char*& p)
{
    while (*p == ' ')
        p++;
    long v = 0;
    while (*p >= '0' && *p <= '9')
        v = v * 10 + (*p++ - '0');
    return v;
}

// The slab caches and the free memory at one moment.
struct snapshot {
    struct cache {
        char name[32];
        long active, objsize;
    };
    static constexpr int MAX_CACHES = 192;
    cache caches[MAX_CACHES];
    int n;
    long mem_free_kb;
};

// Every cache is retuned to the values it has, which gives the objects
// parked in its per-CPU and shared arrays back to its slabs: up to 24 per
// CPU and 96 shared for the largest caches, beyond any slack a leak of a
// few segments' data could be told from.
bool drain_slab_arrays()
{
    static char text[65536];
    int len = utest::slurp("/proc/slabinfo", text, sizeof(text));
    if (len <= 0 || len >= (int)sizeof(text) - 1)
        return false;
    for (const char* line = text; *line;) {
        const char* end = line;
        while (*end && *end != '\n')
            end++;
        const char* t = strstr(line, " : tunables ");
        if (*line != '#' && memcmp(line, "slabinfo", 8) && t && t < end) {
            char name[32];
            int k = 0;
            for (const char* p = line; p < end && *p != ' ' && k < (int)sizeof(name) - 1; p++)
                name[k++] = *p;
            name[k] = 0;
            t += 12;
            long limit = parse_num(t), batch = parse_num(t), shared = parse_num(t);
            char cmd[96];
            snprintf(cmd, sizeof(cmd), "%s %ld %ld %ld", name, limit, batch, shared);
            if (utest::write_text("/proc/slabinfo", cmd) < 0) {
                printf("    /proc/slabinfo: \"%s\" refused\n", cmd);
                return false;
            }
        }
        line = *end ? end + 1 : end;
    }
    return true;
}

// False when a file or the cache list does not fit: a cache left out would
// hide its growth.
bool take(snapshot* s)
{
    if (!drain_slab_arrays())
        return false;
    static char text[65536];
    int len = utest::slurp("/proc/slabinfo", text, sizeof(text));
    if (len <= 0 || len >= (int)sizeof(text) - 1) {
        printf("    /proc/slabinfo: %d bytes read into %d\n", len, (int)sizeof(text));
        return false;
    }
    s->n = 0;
    for (const char* line = text; *line;) {
        const char* end = line;
        while (*end && *end != '\n')
            end++;
        if (*line != '#' && memcmp(line, "slabinfo", 8)) {
            if (s->n == snapshot::MAX_CACHES) {
                printf("    more than %d caches in /proc/slabinfo\n", snapshot::MAX_CACHES);
                return false;
            }
            snapshot::cache& c = s->caches[s->n++];
            int k = 0;
            const char* p = line;
            while (p < end && *p != ' ') {
                if (k < (int)sizeof(c.name) - 1)
                    c.name[k++] = *p;
                p++;
            }
            c.name[k] = 0;
            c.active = parse_num(p);
            parse_num(p);  // all objects
            c.objsize = parse_num(p);
        }
        line = *end ? end + 1 : end;
    }
    static char meminfo[4096];
    len = utest::slurp("/proc/meminfo", meminfo, sizeof(meminfo));
    if (len <= 0 || len >= (int)sizeof(meminfo) - 1)
        return false;
    const char* p = strstr(meminfo, "MemFree:");
    if (!p)
        return false;
    p += 8;
    s->mem_free_kb = parse_num(p);
    return true;
}

// Objects parked in the per-CPU arrays of a cache and pages on the
// allocator's lists move a little between two quiet moments; a leak of
// one data area per segment is far beyond these.
constexpr long CACHE_SLACK_BYTES = 32 * 1024, CACHE_SLACK_OBJECTS = 16, MEM_FREE_SLACK_KB = 384;

// 0 when nothing grew beyond the slack; every cache that did is named.
// `tw` TIME-WAIT sockets may still hold their mini-sockets.
int compare(const snapshot& before, const snapshot& after, long tw = 0)
{
    int grown = 0;
    for (int i = 0; i < after.n; i++) {
        const snapshot::cache& a = after.caches[i];
        long was = 0;
        for (int j = 0; j < before.n; j++)
            if (!strcmp(before.caches[j].name, a.name))
                was = before.caches[j].active;
        long more = a.active - was;
        if (tw && !memcmp(a.name, "tw_sock_", 8))
            more -= tw;
        if (more > CACHE_SLACK_OBJECTS && more * a.objsize > CACHE_SLACK_BYTES) {
            printf("    %s: %ld -> %ld objects of %ld bytes\n", a.name, was, a.active, a.objsize);
            grown++;
        }
    }
    if (before.mem_free_kb - after.mem_free_kb > MEM_FREE_SLACK_KB) {
        printf("    MemFree: %ld -> %ld kB\n", before.mem_free_kb, after.mem_free_kb);
        grown++;
    }
    return grown;
}

// The TCP line of /proc/net/sockstat.
struct tcp_stat {
    long inuse, orphan, tw, alloc, mem;
};

bool sockstat(tcp_stat* s)
{
    static char text[1024];
    if (utest::slurp("/proc/net/sockstat", text, sizeof(text)) <= 0)
        return false;
    const char* p = strstr(text, "TCP: inuse");
    if (!p)
        return false;
    long* fields[] = {&s->inuse, &s->orphan, &s->tw, &s->alloc, &s->mem};
    for (long* f : fields) {
        while (*p && (*p < '0' || *p > '9'))
            p++;
        *f = parse_num(p);
    }
    return true;
}

// Waits until only `inuse` TCP sockets are left and none is an orphan
// (nor, unless `keep_tw`, in TIME-WAIT); false after three minutes.
bool settle(long inuse, bool keep_tw = false, tcp_stat* last = nullptr)
{
    tcp_stat s = {};
    for (int tries = 0; tries < 180; tries++) {
        if (sockstat(&s) && s.inuse <= inuse && s.orphan == 0 && (keep_tw || s.tw == 0)) {
            if (last)
                *last = s;
            return true;
        }
        sleep_ms(1000);
    }
    printf("    sockets left: inuse %ld orphan %ld tw %ld\n", s.inuse, s.orphan, s.tw);
    return false;
}

int make_listener(u16* port)
{
    int l = tcp_socket();
    if (l < 0 || bind_to(l, LO, 0) || listen_(l, 64))
        return -1;
    *port = local_port(l);
    return l;
}

bool recv_all(int fd, u8* buf, int len)
{
    for (int got = 0; got < len;) {
        int n = recv_(fd, buf + got, len - got);
        if (n <= 0)
            return false;
        got += n;
    }
    return true;
}

// `conns` loopback connections, `rounds` echoes of MSG bytes on each in
// turn; the client closes first.
int echo_round(int conns, int rounds)
{
    u16 port;
    int l = make_listener(&port);
    CHECK(l >= 0);
    int c[8], s[8];
    CHECK(conns <= 8);
    for (int i = 0; i < conns; i++) {
        c[i] = tcp_socket();
        CHECK(connect_to(c[i], LO, port) == 0);
        s[i] = accept_(l);
        CHECK(s[i] >= 0);
    }
    close(l);
    static u8 out[MSG], mid[MSG], back[MSG];
    for (int r = 0; r < rounds; r++)
        for (int i = 0; i < conns; i++) {
            for (int k = 0; k < MSG; k++)
                out[k] = pattern(r * MSG + k, i);
            CHECK(send_(c[i], out, MSG) == MSG);
            CHECK(recv_all(s[i], mid, MSG));
            CHECK(send_(s[i], mid, MSG) == MSG);
            CHECK(recv_all(c[i], back, MSG));
            CHECK(!memcmp(out, back, MSG));
        }
    for (int i = 0; i < conns; i++) {
        close(c[i]);
        u8 b;
        CHECK(recv_(s[i], &b, 1) == 0);
        close(s[i]);
    }
    return 0;
}

// Short connections the server closes first, after a few bytes: a data
// segment and a FIN from its write queue each, and a TIME-WAIT.
int close_round(int count)
{
    u16 port;
    int l = make_listener(&port);
    CHECK(l >= 0);
    for (int i = 0; i < count; i++) {
        int c = tcp_socket();
        CHECK(connect_to(c, LO, port) == 0);
        int s = accept_(l);
        CHECK(s >= 0);
        CHECK(send_(s, "closing\n", 8) == 8);
        close(s);
        u8 buf[16];
        CHECK(recv_all(c, buf, 8));
        CHECK(recv_(c, buf, sizeof(buf)) == 0);
        close(c);
    }
    close(l);
    return 0;
}

// Closes with a reset at once (a zero linger time).
int abort_close(int fd)
{
    struct {
        int onoff, linger;
    } lg = {1, 0};
    int err = sys(NR_SETSOCKOPT, fd, SOL_SOCKET, SO_LINGER, (long)&lg, sizeof(lg));
    close(fd);
    return err;
}

// How a connection whose last segment is still unacknowledged (the
// receiver delays its ACK) ends with its write queue purged.
enum class purge { peer_reset, abort, orphan_reset };

int purge_round(purge how, int count)
{
    u16 port;
    int l = make_listener(&port);
    CHECK(l >= 0);
    for (int i = 0; i < count; i++) {
        int c = tcp_socket();
        CHECK(connect_to(c, LO, port) == 0);
        int s = accept_(l);
        CHECK(s >= 0);
        CHECK(setopt(s, SOL_TCP, TCP_QUICKACK, 0) == 0);
        static u8 data[100];
        CHECK(send_(c, data, sizeof(data)) == (int)sizeof(data));
        if (how == purge::abort) {
            CHECK(abort_close(c) == 0);
            close(s);
            continue;
        }
        if (how == purge::orphan_reset)
            close(c);
        // Unread data: the close answers with a reset.
        close(s);
        if (how == purge::peer_reset) {
            u8 b;
            CHECK(recv_(c, &b, 1) == -ECONNRESET);
            close(c);
        }
    }
    close(l);
    return 0;
}

// Runs `work` once to warm every cache it touches (routes, metrics, slab
// arrays), then again between two quiet moments that must agree.
int measured(int (*work)())
{
    CHECK(work() == 0);
    CHECK(settle(0));
    snapshot* before = static_cast<snapshot*>(malloc(sizeof(snapshot)));
    snapshot* after = static_cast<snapshot*>(malloc(sizeof(snapshot)));
    CHECK(before && after && take(before));
    CHECK(work() == 0);
    CHECK(settle(0));
    CHECK(take(after));
    CHECK(compare(*before, *after) == 0);
    return 0;
}

int test_echo()
{
    return measured([] { return echo_round(5, 200); });
}

int test_closes()
{
    return measured([] { return close_round(200); });
}

int test_purged()
{
    return measured([] {
        constexpr purge hows[] = {purge::peer_reset, purge::abort, purge::orphan_reset};
        for (purge how : hows)
            CHECK(purge_round(how, 60) == 0);
        return 0;
    });
}

// A receiver that does not read: its receive queue and the sender's
// write queue are counted in "mem" until the sockets are gone.
int test_sockstat_mem()
{
    tcp_stat st = {};
    CHECK(settle(0, false, &st));
    CHECK(st.mem == 0);
    u16 port;
    int l = make_listener(&port);
    CHECK(l >= 0);
    int c = tcp_socket();
    CHECK(connect_to(c, LO, port) == 0);
    int s = accept_(l);
    CHECK(s >= 0);
    close(l);
    static u8 data[MSG];
    long queued = 0;
    for (;;) {
        int n = send_(c, data, sizeof(data), MSG_DONTWAIT);
        if (n <= 0) {
            CHECK(n == -EAGAIN);
            break;
        }
        queued += n;
    }
    CHECK(sockstat(&st));
    printf("    %ld bytes queued, mem %ld pages\n", queued, st.mem);
    CHECK(queued > 64 * 1024);
    CHECK(st.mem * 4096 >= queued);
    // Read everything and close: nothing stays charged.
    static u8 sink[16384];
    for (long got = 0; got < queued;) {
        int n = recv_(s, sink, sizeof(sink));
        CHECK(n > 0);
        got += n;
    }
    close(c);
    close(s);
    CHECK(settle(0, false, &st));
    CHECK(st.mem == 0);
    return 0;
}

int set_lo(bool up)
{
    int fd = sock(AF_INET, SOCK_DGRAM, 0);
    struct {
        char name[16];
        short flags;
        char pad[14];
    } r = {{'l', 'o'}, (short)(up ? 1 : 0), {}};
    int err = sys(NR_IOCTL, fd, SIOCSIFFLAGS, (long)&r);
    close(fd);
    return err;
}

// Loopback down while this lives: a check failing on the way leaves it up
// for the cases after it.
struct loopback_down {
    int err = set_lo(false);
    bool down = err == 0;
    int up()
    {
        down = false;
        return set_lo(true);
    }
    ~loopback_down()
    {
        if (down)
            set_lo(true);
    }
};

// Connections closed while loopback is down: each queues a FIN that
// cannot leave, as to a silent peer, and those FINs are counted in "mem"
// until loopback comes back and the peers take them.
int test_queued_fins()
{
    tcp_stat st = {};
    CHECK(settle(0, false, &st));
    CHECK(st.mem == 0);
    constexpr int N = 20;
    u16 port;
    int l = make_listener(&port);
    CHECK(l >= 0);
    int c[N], s[N];
    for (int i = 0; i < N; i++) {
        c[i] = tcp_socket();
        CHECK(connect_to(c[i], LO, port) == 0);
        s[i] = accept_(l);
        CHECK(s[i] >= 0);
        CHECK(set_timeout(s[i], 60000) == 0);
    }
    close(l);
    loopback_down lo;
    CHECK(lo.err == 0);
    for (int i = 0; i < N; i++)
        close(c[i]);
    CHECK(sockstat(&st));
    printf("    %ld orphans, mem %ld pages\n", st.orphan, st.mem);
    CHECK(st.orphan == N);
    CHECK(st.mem >= N);
    CHECK(lo.up() == 0);
    for (int i = 0; i < N; i++) {
        u8 b;
        CHECK(recv_(s[i], &b, 1) == 0);
        close(s[i]);
    }
    CHECK(settle(0, false, &st));
    CHECK(st.mem == 0);
    return 0;
}

constexpr int TCP_FASTOPEN = 23, MSG_FASTOPEN = 0x20000000;
const char* const TFO_SYSCTL = "/proc/sys/net/ipv4/tcp_fastopen";

int send_fastopen(int fd, const void* buf, int len, u16 port)
{
    sockaddr_in sa = sin(LO, port);
    return sys(NR_SENDTO, fd, (long)buf, len, MSG_FASTOPEN, (long)&sa, sizeof(sa));
}

// Fast Open on both sides while this lives; the setting it found after.
struct fastopen_on {
    char was[16] = {};
    int err = utest::slurp(TFO_SYSCTL, was, sizeof(was)) > 0 ? write_sysctl(TFO_SYSCTL, 3) : -1;
    ~fastopen_on() { utest::write_text(TFO_SYSCTL, was); }
};

// Data that came with Fast Open SYNs waits in children nobody has accepted
// yet; it counts in "mem" until they are accepted, read and gone.
int test_fastopen_unread()
{
    fastopen_on fo;
    CHECK(fo.err == 0);
    tcp_stat st = {};
    CHECK(settle(0, false, &st));
    CHECK(st.mem == 0);
    constexpr int N = 16;
    int l = tcp_socket();
    CHECK(l >= 0 && bind_to(l, LO, 0) == 0 && setopt(l, SOL_TCP, TCP_FASTOPEN, N) == 0 && listen_(l, N + 1) == 0);
    u16 port = local_port(l);
    static u8 data[MSG];
    // The first connection brings the cookie the others send their data with.
    int c0 = tcp_socket();
    CHECK(send_fastopen(c0, data, 10, port) == 10);
    int s0 = accept_(l);
    CHECK(s0 >= 0 && recv_all(s0, data, 10));
    close(s0);
    close(c0);
    long passive = proc_counter("/proc/net/netstat", "TcpExt", "TCPFastOpenPassive");
    int c[N];
    for (int i = 0; i < N; i++) {
        c[i] = tcp_socket();
        CHECK(send_fastopen(c[i], data, MSG, port) == MSG);
    }
    CHECK(proc_counter("/proc/net/netstat", "TcpExt", "TCPFastOpenPassive") == passive + N);
    tcp_stat held = {};
    CHECK(sockstat(&held));
    // Accepted, read and reset, the children take their charge with them;
    // what the clients still hold stays.
    for (int i = 0; i < N; i++) {
        int s = accept_(l);
        CHECK(s >= 0);
        static u8 in[MSG];
        CHECK(recv_all(s, in, MSG));
        CHECK(abort_close(s) == 0);
    }
    CHECK(settle(N + 1, false, &st));
    printf("    mem %ld pages with the children, %ld without\n", held.mem, st.mem);
    CHECK(held.mem - st.mem >= N);
    for (int i = 0; i < N; i++)
        close(c[i]);
    close(l);
    CHECK(settle(0, false, &st));
    CHECK(st.mem == 0);
    return 0;
}

int configure_eth0()
{
    int fd = sock(AF_INET, SOCK_DGRAM, 0);
    struct ifreq {
        char name[16];
        union {
            sockaddr_in addr;
            short flags;
        };
    };
    auto eth0 = [] {
        ifreq r = {};
        r.name[0] = 'e', r.name[1] = 't', r.name[2] = 'h', r.name[3] = '0';
        return r;
    };
    ifreq r = eth0();
    r.addr = sin(ip(10, 0, 2, 15), 0);
    CHECK(sys(NR_IOCTL, fd, SIOCSIFADDR, (long)&r) == 0);
    r = eth0();
    r.addr = sin(ip(255, 255, 255, 0), 0);
    CHECK(sys(NR_IOCTL, fd, SIOCSIFNETMASK, (long)&r) == 0);
    r = eth0();
    r.flags = 1;
    CHECK(sys(NR_IOCTL, fd, SIOCSIFFLAGS, (long)&r) == 0);
    close(fd);
    return 0;
}

// Connections opened without waiting to a silent peer (eth0 has no link
// here): each SYN is queued and does not come back, and counts in "mem"
// until the socket is closed.
int test_queued_syns()
{
    tcp_stat st = {};
    CHECK(settle(0, false, &st));
    CHECK(st.mem == 0);
    CHECK(configure_eth0() == 0);
    constexpr int N = 20;
    int c[N];
    for (int i = 0; i < N; i++) {
        c[i] = tcp_socket();
        CHECK(c[i] >= 0 && sys(NR_FCNTL, c[i], F_SETFL, O_NONBLOCK) == 0);
        CHECK(connect_to(c[i], ip(10, 0, 2, 99), 9) == -EINPROGRESS);
    }
    CHECK(sockstat(&st));
    printf("    %ld sockets, mem %ld pages\n", st.inuse, st.mem);
    CHECK(st.inuse == N && st.mem >= N);
    for (int i = 0; i < N; i++)
        close(c[i]);
    CHECK(settle(0, false, &st));
    CHECK(st.mem == 0);
    return 0;
}

// Serves the host's program on port 7.  Each connection starts with a
// command byte: 'E' echoes until the host closes (in a child, as the host
// takes turns between several); 'C' sends a line and closes first; 'B' and
// 'Q' are answered, once only this connection and the listener are left,
// with 'K' after the first snapshot and 'K' or 'F' after the comparison
// with it, which ends the run.
int test_host()
{
    CHECK(configure_eth0() == 0);
    int l = tcp_socket();
    CHECK(l >= 0);
    CHECK(setopt(l, SOL_SOCKET, SO_REUSEADDR, 1) == 0);
    CHECK(bind_to(l, 0, HOST_PORT) == 0);
    CHECK(listen_(l, 16) == 0);
    CHECK(set_timeout(l, 600000) == 0);
    printf("tcp mem: serving on port %d\n", HOST_PORT);
    snapshot* before = static_cast<snapshot*>(malloc(sizeof(snapshot)));
    snapshot* after = static_cast<snapshot*>(malloc(sizeof(snapshot)));
    CHECK(before && after);
    bool have_before = false;
    int children = 0;
    static u8 buf[4096];
    for (;;) {
        int fd = accept_(l);
        CHECK(fd >= 0);
        CHECK(set_timeout(fd, 600000) == 0);
        u8 cmd = 0;
        if (recv_(fd, &cmd, 1) != 1) {
            close(fd);
            continue;
        }
        if (cmd == 'E') {
            // The host runs several echo connections in turn.
            pid_t pid = fork();
            CHECK(pid >= 0);
            if (pid == 0) {
                close(l);
                for (;;) {
                    int n = recv_(fd, buf, sizeof(buf));
                    if (n <= 0)
                        break;
                    if (send_(fd, buf, n) != n)
                        exit_(1);
                }
                exit_(0);
            }
            children++;
        } else if (cmd == 'C') {
            CHECK(send_(fd, "closing\n", 8) == 8);
        } else if (cmd == 'B' || cmd == 'Q') {
            for (; children; children--) {
                int status = -1;
                CHECK(waitpid(-1, &status, 0) > 0 && status == 0);
            }
            // The board's TIME-WAIT sockets last a minute of host time
            // here; they may stay, holding their mini-sockets alone.
            tcp_stat st = {};
            CHECK(settle(2, true, &st));
            int grown = 0;
            if (cmd == 'B') {
                CHECK(take(before));
                have_before = true;
            } else {
                CHECK(have_before && take(after));
                grown = compare(*before, *after, st.tw);
            }
            CHECK(send_(fd, grown ? "F" : "K", 1) == 1);
            u8 b;
            recv_(fd, &b, 1);
            close(fd);
            if (cmd == 'Q') {
                close(l);
                CHECK(grown == 0);
                return 0;
            }
            continue;
        }
        close(fd);
    }
}

}  // namespace

int main(int argc, char** argv, char**)
{
    sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    if (argc > 1 && !strcmp(argv[argc - 1], "host")) {
        constexpr utest::test_case cases[] = {{"host exchange", test_host}};
        return utest::run_cases("tcp mem", cases);
    }
    // Loopback up; it takes 127.0.0.1 by itself.
    set_lo(true);
    constexpr utest::test_case cases[] = {
        {"echo", test_echo},
        {"closes", test_closes},
        {"purged write queues", test_purged},
        {"sockstat mem", test_sockstat_mem},
        {"queued FINs", test_queued_fins},
        {"queued SYNs", test_queued_syns},
        {"unread Fast Open data", test_fastopen_unread},
    };
    return utest::run_cases("tcp mem", cases);
}
