// What the kernel configured at boot from "ip=": the interface's address
// and mask, the default route, /proc/net/pnp and the host name, and that
// the gateway answers; with "mtu", what a server's MTU past the Ethernet's
// left on eth0.
#include "../rt/utest.h"

namespace {

using utest::close;
using u8 = unsigned char;
using u16 = unsigned short;

constexpr long NR_IOCTL = 4054, NR_SOCKET = 4183, NR_SENDTO = 4180, NR_RECVFROM = 4176, NR_SETSOCKOPT = 4181,
               NR_UNAME = 4122;
constexpr int AF_INET = 2, SOCK_DGRAM = 1, IPPROTO_ICMP = 1;
constexpr unsigned SIOCGIFADDR = 0x8915, SIOCGIFNETMASK = 0x891b, SIOCGIFBRDADDR = 0x8919, SIOCGIFMTU = 0x8921,
                   SIOCSIFMTU = 0x8922;
constexpr int EINVAL = 22;

struct sockaddr_in {
    u16 family, port;
    u32 addr;
    u8 zero[8];
};
struct ifreq {
    char name[16];
    union {
        sockaddr_in addr;
        int mtu;
    };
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

// SIOCGIFMTU, or SIOCSIFMTU with mtu: the MTU or the call's result.
int if_mtu(unsigned cmd, int mtu = 0)
{
    int fd = sys(NR_SOCKET, AF_INET, SOCK_DGRAM, 0);
    ifreq r = {{'e', 't', 'h', '0'}, {}};
    r.mtu = mtu;
    int err = sys(NR_IOCTL, fd, cmd, (long)&r);
    close(fd);
    return err ? err : cmd == SIOCGIFMTU ? r.mtu : 0;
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

// The server offered MTU 65535, which 10/100 Ethernet frames cannot carry:
// eth0 kept 1500, and takes no MTU past it by any path.
int test_mtu_the_device_carries()
{
    CHECK(if_mtu(SIOCGIFMTU) == 1500);
    static char buf[64];
    CHECK(utest::slurp("/sys/class/net/eth0/mtu", buf, sizeof buf) > 0 && !strcmp(buf, "1500\n"));
    constexpr struct {
        int mtu, result;
    } tries[] = {{1501, -EINVAL}, {9000, -EINVAL}, {65535, -EINVAL}, {67, -EINVAL}, {68, 0}, {1500, 0}};
    int now = 1500;
    for (const auto& t : tries) {
        CHECK(if_mtu(SIOCSIFMTU, t.mtu) == t.result);
        if (!t.result)
            now = t.mtu;
        CHECK(if_mtu(SIOCGIFMTU) == now);
    }
    CHECK(utest::write_text("/sys/class/net/eth0/mtu", "65535") == -EINVAL);
    CHECK(if_mtu(SIOCGIFMTU) == 1500);
    return 0;
}

// A datagram larger than a frame leaves in fragments that fit the
// Ethernet (tshark reads the frames).
int test_large_datagram()
{
    int fd = sys(NR_SOCKET, AF_INET, SOCK_DGRAM, 0);
    CHECK(fd >= 0);
    static u8 data[9000];
    memset(data, 0x5a, sizeof data);
    sockaddr_in gw = {AF_INET, 9 << 8, ip(10, 0, 2, 2), {}};
    CHECK(sys(NR_SENDTO, fd, (long)data, sizeof data, 0, (long)&gw, sizeof gw) == sizeof data);
    close(fd);
    return 0;
}

// The host name the server gave, all 63 characters of it.
int test_host_name_from_the_server()
{
    static char uts[6 * 65];
    CHECK(sys(NR_UNAME, (long)uts) == 0 && strlen(uts + 65) == 63);
    for (int k = 0; k < 63; k++)
        CHECK(uts[65 + k] == 'h');
    return 0;
}

constexpr utest::test_case mtu_cases[] = {
    {"mtu the device carries", test_mtu_the_device_carries},
    {"large datagram", test_large_datagram},
    {"host name from the server", test_host_name_from_the_server},
    {"gateway answers", test_gateway_answers},
};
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
    sys(nr::mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0);
    if (argc > 1 && !strcmp(argv[1], "static"))
        return utest::run_cases("ipconfig", static_cases);
    if (argc > 1 && !strcmp(argv[1], "mtu"))
        return utest::run_cases("ipconfig", mtu_cases);
    return utest::run_cases("ipconfig", dhcp_cases);
}
