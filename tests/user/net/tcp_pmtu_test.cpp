// Path-MTU reduction between two boards on one segment.  The board whose
// address ends in 0a:01 (10.0.0.1) sends a bulk stream to the board at
// 0a:02 (10.0.0.2).  The receiving board watches its incoming TCP on a raw
// socket and answers every segment from the sender longer than 1000 bytes
// with "fragmentation needed" (next hop MTU 1000), as a router with a
// narrower link would; the sender must go on in segments that fit, and the
// stream must arrive whole.  The host checks the sender's segment sizes in
// its capture.
#include "tcp_util.h"

namespace {

using namespace tcpt;
using utest::close;

constexpr unsigned SIOCSIFFLAGS = 0x8914, SIOCSIFADDR = 0x8916, SIOCSIFNETMASK = 0x891c, SIOCGIFHWADDR = 0x8927;
constexpr int IPPROTO_ICMP = 1, SIGKILL = 9;
constexpr u16 PORT = 5002, HOP_MTU = 1000;
constexpr u32 LEN = 512 << 10, SEED = 29;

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

u16 csum(const u8* p, int len)
{
    unsigned long sum = 0;
    for (int i = 0; i + 1 < len; i += 2)
        sum += (u32)p[i] << 8 | p[i + 1];
    if (len & 1)
        sum += (u32)p[len - 1] << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return (u16)~sum;
}

// The receiving board's router role: runs until killed.
[[noreturn]] void answer_oversized(int raw, int icmp, u32 sender)
{
    static u8 pkt[2048];
    int answered = 0;
    for (;;) {
        int n = recv_(raw, pkt, sizeof(pkt));
        if (n < 20)
            continue;
        int ihl = (pkt[0] & 15) * 4;
        u32 src;
        memcpy(&src, pkt + 12, 4);
        int tot = pkt[2] << 8 | pkt[3];
        if (src != sender || tot <= HOP_MTU || n < ihl + 8)
            continue;
        u8 msg[8 + 60 + 8] = {3, 4, 0, 0, 0, 0, HOP_MTU >> 8, HOP_MTU & 0xff};
        memcpy(msg + 8, pkt, ihl + 8);
        int len = 8 + ihl + 8;
        u16 sum = csum(msg, len);
        msg[2] = sum >> 8, msg[3] = sum & 0xff;
        sockaddr_in to = sin(sender, 0);
        if (sys(NR_SENDTO, icmp, (long)msg, len, 0, (long)&to, sizeof(to)) == len && ++answered == 1)
            printf("pmtu: answered a %d-byte segment with fragmentation needed\n", tot);
    }
}

int receiver()
{
    CHECK(configure(ip(10, 0, 0, 2)) == 0);
    u32 sender = ip(10, 0, 0, 1);
    // Opened before the listener so that no segment of the stream is
    // missed, however late the child runs.
    int raw = sock(AF_INET, SOCK_RAW, IPPROTO_TCP);
    int icmp = sock(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    CHECK(raw >= 0 && icmp >= 0);
    pid_t pid = fork();
    if (pid == 0)
        answer_oversized(raw, icmp, sender);
    CHECK(pid > 0);
    close(raw);
    close(icmp);
    int l = tcp_socket();
    CHECK(l >= 0 && setopt(l, SOL_SOCKET, SO_REUSEADDR, 1) == 0);
    CHECK(bind_to(l, 0, PORT) == 0 && listen_(l, 1) == 0);
    CHECK(set_timeout(l, 300000) == 0);
    int fd = accept_(l);
    CHECK(fd >= 0 && set_timeout(fd, 300000) == 0);
    long got = recv_pattern(fd, SEED);
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
    CHECK(got == (long)LEN);
    CHECK(send_(fd, "K", 1) == 1);
    u8 c;
    set_timeout(fd, 20000);
    recv_(fd, &c, 1);
    close(fd);
    close(l);
    printf("pmtu: received %u bytes intact\n", LEN);
    return 0;
}

int sender()
{
    CHECK(configure(ip(10, 0, 0, 1)) == 0);
    int fd = -1;
    // The receiver may not listen yet.
    for (int tries = 0; tries < 120 && fd < 0; tries++) {
        fd = tcp_socket();
        CHECK(fd >= 0);
        if (connect_to(fd, ip(10, 0, 0, 2), PORT) != 0) {
            close(fd);
            fd = -1;
            sleep_ms(1000);
        }
    }
    CHECK(fd >= 0 && set_timeout(fd, 300000) == 0);
    CHECK(send_pattern(fd, LEN, SEED, 16384) == 0);
    CHECK(shutdown_(fd, 1) == 0);
    u8 c = 0;
    CHECK(recv_(fd, &c, 1) == 1 && c == 'K');
    int mss = 0;
    CHECK(getopt(fd, SOL_TCP, TCP_MAXSEG, &mss) == 0);
    printf("pmtu: sent %u bytes, mss now %d\n", LEN, mss);
    // 1000 less the IP and TCP headers (with timestamps at most 12 more).
    CHECK(mss > 0 && mss <= HOP_MTU - 40);
    close(fd);
    return 0;
}

int test_pmtu()
{
    int fd = sock(AF_INET, SOCK_DGRAM, 0);
    ifreq r = eth0();
    CHECK(sys(NR_IOCTL, fd, SIOCGIFHWADDR, (long)&r) == 0);
    close(fd);
    return r.hw.data[5] == 2 ? receiver() : sender();
}

constexpr utest::test_case cases[] = {
    {"path mtu", test_pmtu},
};

}  // namespace

int main(int, char**, char**)
{
    sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    return utest::run_cases("tcp pmtu", cases);
}
