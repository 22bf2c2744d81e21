// Bulk TCP transfers over eth0.  A board whose address ends in 0a:01
// serves on port 5001 for a second board (0a:02) on the same segment; any
// other board serves 10.0.2.15:5001 for a program on the host reached
// through the user-mode back-end.  Each connection opens with a header
// naming the direction, the length, the pattern's seed and the congestion
// control; the receiving end checks every byte, and the sending board
// reports the throughput in its own time.  The client board takes the
// congestion controls from its argument words (reno, cubic).
#include "tcp_util.h"

namespace {

using namespace tcpt;
using utest::close;

constexpr long NR_CLOCK_GETTIME = 4263;
constexpr unsigned SIOCSIFFLAGS = 0x8914, SIOCSIFADDR = 0x8916, SIOCSIFNETMASK = 0x891c, SIOCGIFHWADDR = 0x8927;
constexpr u16 PORT = 5001;
constexpr u32 MAGIC = 0x54435042, LEN = 4 << 20;

enum : u32 { TO_SERVER = 0, TO_CLIENT = 1, DONE = 2 };

struct header {
    u32 magic, dir, len, seed;
    char cc[16];
};

struct ifreq {
    char name[16];
    union {
        sockaddr_in addr;
        struct {
            u16 family;
            u8 data[14];
        } hw;
        short flags;
    };
};

ifreq eth0()
{
    ifreq r = {};
    r.name[0] = 'e', r.name[1] = 't', r.name[2] = 'h', r.name[3] = '0';
    return r;
}

long now_ms()
{
    long ts[2] = {};
    sys(NR_CLOCK_GETTIME, 1, (long)ts);
    return ts[0] * 1000 + ts[1] / 1000000;
}

int configure(u32 addr)
{
    int fd = sock(AF_INET, SOCK_DGRAM, 0);
    ifreq r = eth0();
    r.addr = sin(addr, 0);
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

int read_full(int fd, void* buf, int len)
{
    for (int got = 0; got < len;) {
        int n = recv_(fd, static_cast<u8*>(buf) + got, len - got);
        if (n <= 0)
            return n ? n : -1;
        got += n;
    }
    return len;
}

// The line before a transfer and the report after it bound the transfer
// for the emulator's line marks (the TCP benchmark).
void begin(const char* cc, const char* what)
{
    printf("bulk: %s %s begins\n", cc, what);
}

void report(const char* cc, const char* what, u32 len, long ms, int fd)
{
    tcp_info info = {};
    get_info(fd, &info);
    if (ms <= 0)
        ms = 1;
    printf("bulk: %s %s %u bytes in %ld ms, %ld KB/s, %u retransmitted, reordering %u\n", cc, what, len, ms,
           (long)((u64)len * 1000 / 1024 / (u64)ms), info.total_retrans, info.reordering);
}

// Answers connections until a DONE header (answered with 'B'); every other
// header is answered with 'H' once the congestion control is set, and a
// complete stream with 'K' by the end that received it.
int serve()
{
    int l = tcp_socket();
    CHECK(l >= 0);
    CHECK(setopt(l, SOL_SOCKET, SO_REUSEADDR, 1) == 0);
    CHECK(bind_to(l, 0, PORT) == 0);
    CHECK(listen_(l, 4) == 0);
    // A client that gave up must fail the run, not leave it waiting.
    CHECK(set_timeout(l, 600000) == 0);
    printf("bulk: serving on port %d\n", PORT);
    for (;;) {
        int fd = accept_(l);
        CHECK(fd >= 0);
        // The peer may be a second emulator on a loaded host.
        CHECK(set_timeout(fd, 600000) == 0);
        header h = {};
        if (read_full(fd, &h, sizeof(h)) != (int)sizeof(h) || h.magic != MAGIC) {
            close(fd);
            continue;
        }
        if (h.dir == DONE) {
            // The client ends its run once it has the answer; this side
            // waits for its close (or not long) so that no retransmission
            // is still owed to it.
            CHECK(send_(fd, "B", 1) == 1);
            set_timeout(fd, 20000);
            u8 c;
            recv_(fd, &c, 1);
            close(fd);
            break;
        }
        h.cc[15] = 0;
        CHECK(sys(NR_SETSOCKOPT, fd, SOL_TCP, TCP_CONGESTION, (long)h.cc, strlen(h.cc)) == 0);
        CHECK(send_(fd, "H", 1) == 1);
        begin(h.cc, h.dir == TO_SERVER ? "received" : "sent");
        long start = now_ms();
        if (h.dir == TO_SERVER) {
            long got = recv_pattern(fd, h.seed);
            CHECK(got == (long)h.len);
            report(h.cc, "received", h.len, now_ms() - start, fd);
            CHECK(send_(fd, "K", 1) == 1);
        } else {
            CHECK(send_pattern(fd, h.len, h.seed, 16384) == 0);
            CHECK(shutdown_(fd, 1) == 0);
            // The peer answers once it has everything.
            u8 c = 0;
            CHECK(recv_(fd, &c, 1) == 1 && c == 'K');
            report(h.cc, "sent", h.len, now_ms() - start, fd);
        }
        close(fd);
    }
    close(l);
    return 0;
}

int open_to_server(u32 server, const header& h)
{
    // The server answers pings before it listens: retry.
    for (int tries = 0; tries < 120; tries++) {
        int fd = tcp_socket();
        if (fd < 0)
            return fd;
        if (connect_to(fd, server, PORT) == 0) {
            set_timeout(fd, 600000);
            u8 c = 0;
            if (send_(fd, &h, sizeof(h)) == (int)sizeof(h) && recv_(fd, &c, 1) == 1 && c == (h.dir == DONE ? 'B' : 'H'))
                return fd;
        }
        close(fd);
        long ts[2] = {1, 0};
        sys(nr::nanosleep, (long)ts, 0);
    }
    return -1;
}

int transfer(u32 server, const char* cc, u32 dir, u32 seed)
{
    header h = {MAGIC, dir, LEN, seed, {}};
    for (int i = 0; cc[i] && i < 15; i++)
        h.cc[i] = cc[i];
    int fd = open_to_server(server, h);
    CHECK(fd >= 0);
    CHECK(sys(NR_SETSOCKOPT, fd, SOL_TCP, TCP_CONGESTION, (long)h.cc, strlen(h.cc)) == 0);
    begin(cc, dir == TO_SERVER ? "sent" : "received");
    long start = now_ms();
    if (dir == TO_SERVER) {
        CHECK(send_pattern(fd, LEN, seed, 16384) == 0);
        CHECK(shutdown_(fd, 1) == 0);
        u8 c = 0;
        CHECK(recv_(fd, &c, 1) == 1 && c == 'K');
        report(cc, "sent", LEN, now_ms() - start, fd);
    } else {
        CHECK(recv_pattern(fd, seed) == (long)LEN);
        report(cc, "received", LEN, now_ms() - start, fd);
        CHECK(send_(fd, "K", 1) == 1);
    }
    close(fd);
    return 0;
}

int client(int argc, char** argv)
{
    CHECK(configure(ip(10, 0, 0, 2)) == 0);
    u32 server = ip(10, 0, 0, 1);
    u32 seed = 11;
    int runs = 0;
    for (int i = 1; i < argc; i++) {
        const char* cc = argv[i];
        if (strcmp(cc, "reno") && strcmp(cc, "cubic"))
            continue;
        CHECK(transfer(server, cc, TO_SERVER, seed++) == 0);
        CHECK(transfer(server, cc, TO_CLIENT, seed++) == 0);
        runs++;
    }
    CHECK(runs > 0);
    header done = {MAGIC, DONE, 0, 0, {}};
    int fd = open_to_server(server, done);
    CHECK(fd >= 0);
    close(fd);
    printf("bulk: client done\n");
    return 0;
}

int g_argc;
char** g_argv;

int test_bulk()
{
    int fd = sock(AF_INET, SOCK_DGRAM, 0);
    ifreq r = eth0();
    CHECK(sys(NR_IOCTL, fd, SIOCGIFHWADDR, (long)&r) == 0);
    close(fd);
    if (r.hw.data[4] != 0x0a) {
        CHECK(configure(ip(10, 0, 2, 15)) == 0);
        return serve();
    }
    if (r.hw.data[5] == 2)
        return client(g_argc, g_argv);
    CHECK(configure(ip(10, 0, 0, 1)) == 0);
    return serve();
}

constexpr utest::test_case cases[] = {
    {"bulk", test_bulk},
};

}  // namespace

int main(int argc, char** argv, char**)
{
    g_argc = argc;
    g_argv = argv;
    sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    return utest::run_cases("tcp bulk", cases);
}
