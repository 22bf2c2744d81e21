// Two boards on one Ethernet segment (the emulator's socket back-end).
// The board whose address ends in 01 serves UDP echo on port 7000; the
// other resolves it by ARP, pings it and sends datagrams around and far
// above the MTU, which must come back intact.
#include "../rt/utest.h"

namespace {

using utest::close;
using u8 = unsigned char;
using u16 = unsigned short;

constexpr long NR_IOCTL = 4054, NR_SOCKET = 4183, NR_BIND = 4169, NR_SENDTO = 4180, NR_RECVFROM = 4176,
               NR_SETSOCKOPT = 4181;
constexpr int AF_INET = 2, SOCK_DGRAM = 1, SOCK_RAW = 3, IPPROTO_ICMP = 1, SOL_IP = 0, SOL_SOCKET = 0xffff;
constexpr int IP_ADD_MEMBERSHIP = 35, SO_RCVTIMEO = 0x1006;
constexpr unsigned SIOCSIFFLAGS = 0x8914, SIOCSIFADDR = 0x8916, SIOCSIFNETMASK = 0x891c, SIOCGIFHWADDR = 0x8927;

struct sockaddr_in {
    u16 family, port;
    u32 addr;
    u8 zero[8];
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

constexpr u32 ip(int a, int b, int c, int d) { return (u32)a | (u32)b << 8 | (u32)c << 16 | (u32)d << 24; }
constexpr u16 be16(u16 v) { return (u16)(v << 8 | v >> 8); }
int sock(int family, int type, int proto) { return sys(NR_SOCKET, family, type, proto); }
int ioc(int fd, unsigned long cmd, void* arg) { return sys(NR_IOCTL, fd, cmd, (long)arg); }
sockaddr_in sin(u32 addr, u16 port) { return sockaddr_in{AF_INET, be16(port), addr, {}}; }

ifreq eth0()
{
    ifreq r = {};
    r.name[0] = 'e', r.name[1] = 't', r.name[2] = 'h', r.name[3] = '0';
    return r;
}

int set_timeout(int fd, int ms)
{
    long tv[2] = {ms / 1000, (ms % 1000) * 1000};
    return sys(NR_SETSOCKOPT, fd, SOL_SOCKET, SO_RCVTIMEO, (long)tv, sizeof(tv));
}

u16 csum(const void* data, int len)
{
    const u8* p = static_cast<const u8*>(data);
    u32 sum = 0;
    for (int i = 0; i + 1 < len; i += 2)
        sum += p[i] | p[i + 1] << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return (u16)~sum;
}

// Up to eleven fragments: the receiving MAC has thirteen receive
// descriptors, and the back-end hands over a burst at once.
constexpr int sizes[] = {1, 100, 1472, 1473, 3000, 9000, 16000};
constexpr int NSIZES = sizeof(sizes) / sizeof(sizes[0]);
u8 out[65536], in[65536];

int configure(int me)
{
    int fd = sock(AF_INET, SOCK_DGRAM, 0);
    ifreq r = eth0();
    r.addr = sin(ip(10, 0, 0, me), 0);
    CHECK(ioc(fd, SIOCSIFADDR, &r) == 0);
    r = eth0();
    r.addr = sin(ip(255, 255, 255, 0), 0);
    CHECK(ioc(fd, SIOCSIFNETMASK, &r) == 0);
    r = eth0();
    r.flags = 1;
    CHECK(ioc(fd, SIOCSIFFLAGS, &r) == 0);
    close(fd);
    return 0;
}

int serve()
{
    CHECK(configure(1) == 0);
    int fd = sock(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa = sin(0, 7000);
    CHECK(sys(NR_BIND, fd, (long)&sa, sizeof(sa)) == 0);
    u32 mreq[3] = {ip(239, 9, 9, 9), 0, 2};
    CHECK(sys(NR_SETSOCKOPT, fd, SOL_IP, IP_ADD_MEMBERSHIP, (long)mreq, sizeof(mreq)) == 0);
    // The peer is a second emulator on a loaded host: its boot may take minutes.
    CHECK(set_timeout(fd, 240000) == 0);
    printf("pair: serving\n");
    // Echo until the client's closing datagram of one byte 0xff.
    for (int echoed = 0;; echoed++) {
        sockaddr_in from = {};
        int alen = sizeof(from);
        int n = sys(NR_RECVFROM, fd, (long)in, sizeof(in), 0, (long)&from, (long)&alen);
        CHECK(n > 0);
        if (n == 1 && in[0] == 0xff) {
            printf("pair: echoed %d datagrams\n", echoed);
            break;
        }
        CHECK(from.addr == ip(10, 0, 0, 2));
        CHECK(sys(NR_SENDTO, fd, (long)in, n, 0, (long)&from, sizeof(from)) == n);
    }
    close(fd);
    return 0;
}

int client()
{
    CHECK(configure(2) == 0);
    // Ping the server until it answers: it may still be booting.
    int icmp = sock(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    CHECK(set_timeout(icmp, 1000) == 0);
    bool answered = false;
    for (int seq = 1; seq <= 200 && !answered; seq++) {
        u8 pkt[32] = {8, 0, 0, 0, 0x77, 0x77, 0, (u8)seq};
        *reinterpret_cast<u16*>(pkt + 2) = csum(pkt, sizeof(pkt));
        sockaddr_in to = sin(ip(10, 0, 0, 1), 0);
        CHECK(sys(NR_SENDTO, icmp, (long)pkt, sizeof(pkt), 0, (long)&to, sizeof(to)) == sizeof(pkt));
        u8 buf[128];
        int n;
        while ((n = sys(NR_RECVFROM, icmp, (long)buf, sizeof(buf), 0, 0, 0)) > 0) {
            int ihl = (buf[0] & 15) * 4;
            if (buf[ihl] == 0 && buf[ihl + 4] == 0x77 && buf[ihl + 7] == seq) {
                answered = true;
                break;
            }
        }
    }
    CHECK(answered);
    close(icmp);

    int fd = sock(AF_INET, SOCK_DGRAM, 0);
    // The other board is a second emulator: on a loaded host its answers can
    // take seconds of this board's time.
    CHECK(set_timeout(fd, 3000) == 0);
    sockaddr_in server = sin(ip(10, 0, 0, 1), 7000);
    // The server answers pings before its socket is bound: wait for it.
    bool up = false;
    for (int tries = 0; tries < 60 && !up; tries++) {
        u8 hello = 0;
        CHECK(sys(NR_SENDTO, fd, (long)&hello, 1, 0, (long)&server, sizeof(server)) == 1);
        up = sys(NR_RECVFROM, fd, (long)in, sizeof(in), 0, 0, 0) == 1;
    }
    CHECK(up);
    for (int k = 0; k < NSIZES; k++) {
        int size = sizes[k];
        for (int i = 0; i < size; i++)
            out[i] = (u8)(i * 31 + size);
        // A burst of fragments can overrun the receive ring of the other
        // board, and one lost fragment loses the datagram: try again.
        bool ok = false;
        for (int tries = 0; tries < 10 && !ok; tries++) {
            CHECK(sys(NR_SENDTO, fd, (long)out, size, 0, (long)&server, sizeof(server)) == size);
            int n = sys(NR_RECVFROM, fd, (long)in, sizeof(in), 0, 0, 0);
            ok = n == size && memcmp(in, out, size) == 0;
        }
        CHECK(ok);
    }
    u8 bye = 0xff;
    CHECK(sys(NR_SENDTO, fd, (long)&bye, 1, 0, (long)&server, sizeof(server)) == 1);
    close(fd);
    static char arp[2048];
    CHECK(utest::slurp("/proc/net/arp", arp, sizeof(arp)) > 0);
    bool found = false;
    for (const char* p = arp; *p && !found; p++)
        found = !memcmp(p, "10.0.0.1         0x1         0x2         02:00:00:00:0a:01     *        eth0", 75);
    CHECK(found);
    printf("pair: client done\n");
    return 0;
}

int test_pair()
{
    int fd = sock(AF_INET, SOCK_DGRAM, 0);
    ifreq r = eth0();
    CHECK(ioc(fd, SIOCGIFHWADDR, &r) == 0);
    close(fd);
    return r.hw.data[5] == 1 ? serve() : client();
}

constexpr utest::test_case cases[] = {
    {"pair", test_pair},
};

}  // namespace

int main(int, char**, char**)
{
    sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    return utest::run_cases("pair", cases);
}
