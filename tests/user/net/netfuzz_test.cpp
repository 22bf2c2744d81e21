// The board under a storm of malformed frames from the emulator's fuzzing
// back-end: eth0 is configured, a first datagram wakes the hostile peer,
// and after its "fuzz done" datagram the stack must still receive and send.
// Any oops, BUG or warning on the way fails the run.
#include "../rt/utest.h"

namespace {

using utest::close;
using u8 = unsigned char;
using u16 = unsigned short;

constexpr long NR_IOCTL = 4054, NR_SOCKET = 4183, NR_BIND = 4169, NR_SENDTO = 4180, NR_RECVFROM = 4176,
               NR_SETSOCKOPT = 4181;
constexpr int AF_INET = 2, SOCK_DGRAM = 1, SOL_SOCKET = 0xffff, SO_RCVTIMEO = 0x1006;
constexpr unsigned SIOCSIFFLAGS = 0x8914, SIOCSIFADDR = 0x8916, SIOCSIFNETMASK = 0x891c;

struct sockaddr_in {
    u16 family, port;
    u32 addr;
    u8 zero[8];
};
struct ifreq {
    char name[16];
    union {
        sockaddr_in addr;
        short flags;
    };
};

constexpr u32 ip(int a, int b, int c, int d) { return (u32)a | (u32)b << 8 | (u32)c << 16 | (u32)d << 24; }
constexpr u16 be16(u16 v) { return (u16)(v << 8 | v >> 8); }
sockaddr_in sin(u32 addr, u16 port) { return sockaddr_in{AF_INET, be16(port), addr, {}}; }
int sock() { return sys(NR_SOCKET, AF_INET, SOCK_DGRAM, 0); }

int set_if(int fd, const char* name, unsigned cmd, u32 addr, short flags)
{
    ifreq r = {};
    memcpy(r.name, name, strlen(name));
    if (cmd == SIOCSIFFLAGS)
        r.flags = flags;
    else
        r.addr = sin(addr, 0);
    return sys(NR_IOCTL, fd, cmd, (long)&r);
}

int set_timeout(int fd, int ms)
{
    long tv[2] = {ms / 1000, (ms % 1000) * 1000};
    return sys(NR_SETSOCKOPT, fd, SOL_SOCKET, SO_RCVTIMEO, (long)tv, sizeof(tv));
}

int test_storm()
{
    int fd = sock();
    CHECK(set_if(fd, "lo", SIOCSIFFLAGS, 0, 1) == 0);
    CHECK(set_if(fd, "eth0", SIOCSIFADDR, ip(10, 0, 2, 15), 0) == 0);
    CHECK(set_if(fd, "eth0", SIOCSIFNETMASK, ip(255, 255, 255, 0), 0) == 0);
    CHECK(set_if(fd, "eth0", SIOCSIFFLAGS, 0, 1) == 0);
    close(fd);

    int marker = sock();
    sockaddr_in any = sin(0, 9999);
    CHECK(sys(NR_BIND, marker, (long)&any, sizeof(any)) == 0);
    CHECK(set_timeout(marker, 600000) == 0);
    // The first frame the board sends (the ARP request for the peer) lets
    // the storm begin.
    int out = sock();
    sockaddr_in peer = sin(ip(10, 0, 2, 2), 9);
    CHECK(sys(NR_SENDTO, out, (long)"wake", 4, 0, (long)&peer, sizeof(peer)) == 4);

    static char buf[2048];
    int got = 0, stray = 0;
    for (;;) {
        int n = sys(NR_RECVFROM, marker, (long)buf, sizeof(buf) - 1, 0, 0, 0);
        CHECK(n > 0);  // a time-out: the marker never came through
        buf[n] = 0;
        if (n >= 9 && !memcmp(buf, "fuzz done", 9))
            break;
        stray++;
        CHECK(stray < 1000);
    }
    for (const char* p = buf + 10; *p >= '0' && *p <= '9'; p++)
        got = got * 10 + (*p - '0');
    CHECK(got > 0);
    printf("netfuzz: survived %d frames\n", got);

    // Still sending on eth0, and still delivering over loopback.
    CHECK(sys(NR_SENDTO, out, (long)"after", 5, 0, (long)&peer, sizeof(peer)) == 5);
    int a = sock();
    sockaddr_in lo = sin(ip(127, 0, 0, 1), 5001);
    CHECK(sys(NR_BIND, a, (long)&lo, sizeof(lo)) == 0);
    CHECK(set_timeout(a, 2000) == 0);
    CHECK(sys(NR_SENDTO, out, (long)"loop", 4, 0, (long)&lo, sizeof(lo)) == 4);
    CHECK(sys(NR_RECVFROM, a, (long)buf, sizeof(buf), 0, 0, 0) == 4 && !memcmp(buf, "loop", 4));
    close(a);
    close(out);
    close(marker);
    return 0;
}

const utest::test_case cases[] = {
    {"storm", test_storm},
};

}  // namespace

int main(int, char**, char**)
{
    sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    return utest::run_cases("netfuzz", cases);
}
