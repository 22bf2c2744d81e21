// What the kernel configured at boot from "ip=": the interface's address
// and mask, the default route, /proc/net/pnp and the host name, and that
// the gateway answers.
#include "../rt/utest.h"

namespace {

using utest::close;
using u8 = unsigned char;
using u16 = unsigned short;

constexpr long NR_IOCTL = 4054, NR_SOCKET = 4183, NR_SENDTO = 4180, NR_RECVFROM = 4176, NR_SETSOCKOPT = 4181,
               NR_UNAME = 4122;
constexpr int AF_INET = 2, SOCK_DGRAM = 1, IPPROTO_ICMP = 1;
constexpr unsigned SIOCGIFADDR = 0x8915, SIOCGIFNETMASK = 0x891b, SIOCGIFBRDADDR = 0x8919;

struct sockaddr_in {
    u16 family, port;
    u32 addr;
    u8 zero[8];
};
struct ifreq {
    char name[16];
    sockaddr_in addr;
};

constexpr u32 ip(int a, int b, int c, int d) { return (u32)a | (u32)b << 8 | (u32)c << 16 | (u32)d << 24; }

bool contains(const char* hay, const char* needle)
{
    int n = strlen(needle);
    for (; *hay; hay++)
        if (!memcmp(hay, needle, n))
            return true;
    return false;
}

u32 if_addr(unsigned cmd)
{
    int fd = sys(NR_SOCKET, AF_INET, SOCK_DGRAM, 0);
    ifreq r = {{'e', 't', 'h', '0'}, {}};
    int err = sys(NR_IOCTL, fd, cmd, (long)&r);
    close(fd);
    return err ? 0 : r.addr.addr;
}

// The address, mask, broadcast address and route of a DHCP lease from the
// user-mode back-end, and what /proc/net/pnp says of it.
int test_dhcp_lease()
{
    CHECK(if_addr(SIOCGIFADDR) == ip(10, 0, 2, 15));
    CHECK(if_addr(SIOCGIFNETMASK) == ip(255, 255, 255, 0));
    CHECK(if_addr(SIOCGIFBRDADDR) == ip(10, 0, 2, 255));
    static char buf[4096];
    CHECK(utest::slurp("/proc/net/route", buf, sizeof(buf)) > 0 && contains(buf, "eth0\t00000000\t0202000A\t0003\t"));
    CHECK(utest::slurp("/proc/net/pnp", buf, sizeof(buf)) > 0);
    CHECK(!memcmp(buf, "#PROTO: DHCP\n", 13) && contains(buf, "nameserver 10.0.2.3\n") &&
          contains(buf, "bootserver 10.0.2.2\n"));
    return 0;
}

// An unprivileged echo through an ICMP datagram socket reaches the
// gateway over the configured route.
int test_gateway_answers()
{
    int fd = utest::open("/proc/sys/net/ipv4/ping_group_range", utest::O_WRONLY);
    CHECK(fd >= 0 && write(fd, "0 0", 3) == 3);
    close(fd);
    fd = sys(NR_SOCKET, AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
    CHECK(fd >= 0);
    long tv[2] = {3, 0};
    sys(NR_SETSOCKOPT, fd, 0xffff, 0x1006, (long)tv, sizeof(tv));
    u8 pkt[16] = {8, 0, 0, 0, 0, 0, 0, 7};
    sockaddr_in gw = {AF_INET, 0, ip(10, 0, 2, 2), {}};
    CHECK(sys(NR_SENDTO, fd, (long)pkt, sizeof(pkt), 0, (long)&gw, sizeof(gw)) == sizeof(pkt));
    u8 reply[64];
    CHECK(sys(NR_RECVFROM, fd, (long)reply, sizeof(reply), 0, 0, 0) == sizeof(pkt) && reply[0] == 0 && reply[7] == 7);
    close(fd);
    return 0;
}

// A static "ip=" line: no request sent, the names split at the first dot.
int test_static_config()
{
    CHECK(if_addr(SIOCGIFADDR) == ip(10, 0, 2, 15));
    static char buf[4096];
    CHECK(utest::slurp("/proc/net/pnp", buf, sizeof(buf)) > 0 && !strcmp(buf, "#MANUAL\nnameserver 10.0.2.3\n"));
    static char uts[6 * 65];
    CHECK(sys(NR_UNAME, (long)uts) == 0 && !strcmp(uts + 65, "box") && !strcmp(uts + 5 * 65, "lan"));
    CHECK(utest::slurp("/proc/net/route", buf, sizeof(buf)) > 0 && contains(buf, "eth0\t00000000\t0202000A\t0003\t"));
    return 0;
}

constexpr utest::test_case dhcp_cases[] = {
    {"dhcp lease", test_dhcp_lease},
    {"gateway answers", test_gateway_answers},
};
constexpr utest::test_case static_cases[] = {
    {"static config", test_static_config},
    {"gateway answers", test_gateway_answers},
};

}  // namespace

int main(int argc, char** argv, char**)
{
    sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    if (argc > 1 && !strcmp(argv[1], "static"))
        return utest::run_cases("ipconfig", static_cases);
    return utest::run_cases("ipconfig", dhcp_cases);
}
