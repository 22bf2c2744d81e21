// A UDP echo server on port 7 of a board cabled to the user-mode back-end:
// a program on the host sends datagrams of many sizes to the port the
// back-end forwards there and checks what comes back.  The host ends the
// run with a datagram of one byte 0xff.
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

ifreq eth0()
{
    ifreq r = {};
    r.name[0] = 'e', r.name[1] = 't', r.name[2] = 'h', r.name[3] = '0';
    return r;
}

u8 buf[65536];

int test_echo()
{
    int fd = sys(NR_SOCKET, AF_INET, SOCK_DGRAM, 0);
    CHECK(fd >= 0);
    ifreq r = eth0();
    r.addr = sin(ip(10, 0, 2, 15), 0);
    CHECK(sys(NR_IOCTL, fd, SIOCSIFADDR, (long)&r) == 0);
    r = eth0();
    r.addr = sin(ip(255, 255, 255, 0), 0);
    CHECK(sys(NR_IOCTL, fd, SIOCSIFNETMASK, (long)&r) == 0);
    r = eth0();
    r.flags = 1;
    CHECK(sys(NR_IOCTL, fd, SIOCSIFFLAGS, (long)&r) == 0);
    sockaddr_in sa = sin(0, 7);
    CHECK(sys(NR_BIND, fd, (long)&sa, sizeof(sa)) == 0);
    // The host client may start late on a loaded machine.
    long tv[2] = {240, 0};
    CHECK(sys(NR_SETSOCKOPT, fd, SOL_SOCKET, SO_RCVTIMEO, (long)tv, sizeof(tv)) == 0);
    printf("echo: serving on port 7\n");
    int echoed = 0;
    long bytes = 0;
    for (;;) {
        sockaddr_in from = {};
        int alen = sizeof(from);
        int n = sys(NR_RECVFROM, fd, (long)buf, sizeof(buf), 0, (long)&from, (long)&alen);
        CHECK(n > 0);
        if (n == 1 && buf[0] == 0xff)
            break;
        // Forwarded datagrams come from the back-end's gateway.
        CHECK(from.addr == ip(10, 0, 2, 2));
        CHECK(sys(NR_SENDTO, fd, (long)buf, n, 0, (long)&from, sizeof(from)) == n);
        echoed++;
        bytes += n;
    }
    printf("echo: %d datagrams, %ld bytes\n", echoed, bytes);
    close(fd);
    return 0;
}

constexpr utest::test_case cases[] = {
    {"echo", test_echo},
};

}  // namespace

int main(int, char**, char**) { return utest::run_cases("udp echo", cases); }
