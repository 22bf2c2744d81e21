// IPv4 from user space on a board cabled to the user-mode back-end: the
// address and route configuration through ioctls and routing netlink,
// ping of the gateway over a raw ICMP socket, UDP over loopback with
// datagrams far above the MTU, socket errors and options, and the
// /proc/net files that show it all.
#include "../rt/utest.h"

namespace {

using utest::close;
using u8 = unsigned char;
using u16 = unsigned short;

constexpr long NR_IOCTL = 4054, NR_SOCKET = 4183, NR_BIND = 4169, NR_CONNECT = 4170, NR_SENDTO = 4180,
               NR_RECVFROM = 4176, NR_SETSOCKOPT = 4181, NR_GETSOCKOPT = 4173, NR_GETSOCKNAME = 4172,
               NR_NANOSLEEP = 4166;
constexpr int AF_INET = 2, AF_NETLINK = 16, SOCK_DGRAM = 1, SOCK_RAW = 3, MSG_DONTWAIT = 0x40;
constexpr int IPPROTO_ICMP = 1, IPPROTO_UDP = 17, SOL_IP = 0, SOL_SOCKET = 0xffff;
constexpr int EAGAIN = 11, EEXIST = 17, EINVAL = 22, EADDRINUSE = 125, EADDRNOTAVAIL = 126, ECONNREFUSED = 146,
              EDESTADDRREQ = 96, EMSGSIZE = 97;
constexpr int IP_TTL = 2, IP_RECVERR = 11, IP_ADD_MEMBERSHIP = 35, SO_RCVTIMEO = 0x1006, SO_BROADCAST = 0x0020;
constexpr unsigned SIOCSIFFLAGS = 0x8914, SIOCGIFADDR = 0x8915, SIOCSIFADDR = 0x8916, SIOCGIFNETMASK = 0x891b,
                   SIOCSIFNETMASK = 0x891c, SIOCGIFBRDADDR = 0x8919, SIOCGARP = 0x8954;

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
        int mtu;
    };
};
static_assert(sizeof(ifreq) == 32);
struct nlmsghdr {
    u32 len;
    u16 type, flags;
    u32 seq, pid;
};

constexpr u32 ip(int a, int b, int c, int d) { return (u32)a | (u32)b << 8 | (u32)c << 16 | (u32)d << 24; }
constexpr u16 be16(u16 v) { return (u16)(v << 8 | v >> 8); }

int sock(int family, int type, int proto) { return sys(NR_SOCKET, family, type, proto); }
int ioc(int fd, unsigned long cmd, void* arg) { return sys(NR_IOCTL, fd, cmd, (long)arg); }
sockaddr_in sin(u32 addr, u16 port) { return sockaddr_in{AF_INET, be16(port), addr, {}}; }

ifreq req(const char* name)
{
    ifreq r = {};
    for (int i = 0; name[i] && i < 15; i++)
        r.name[i] = name[i];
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
    if (len & 1)
        sum += p[len - 1];
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return (u16)~sum;
}

// One request on routing netlink; the error code of its acknowledgement.
int rtnl_request(u16 type, u16 flags, const void* body, int blen)
{
    int fd = sock(AF_NETLINK, SOCK_DGRAM, 0);
    char msg[256] = {};
    auto* h = reinterpret_cast<nlmsghdr*>(msg);
    h->len = 16 + blen;
    h->type = type;
    h->flags = flags | 1 | 4;
    h->seq = 1;
    memcpy(msg + 16, body, blen);
    u32 to[3] = {AF_NETLINK, 0, 0};
    sys(NR_SENDTO, fd, (long)msg, h->len, 0, (long)to, 12);
    static char buf[1024];
    int n = sys(NR_RECVFROM, fd, (long)buf, sizeof(buf), MSG_DONTWAIT, 0, 0);
    close(fd);
    if (n < 20 || reinterpret_cast<nlmsghdr*>(buf)->type != 2)
        return -1000;
    return *reinterpret_cast<int*>(buf + 16);
}

const char* find(const char* hay, const char* needle)
{
    int n = strlen(needle);
    for (; *hay; hay++)
        if (!memcmp(hay, needle, n))
            return hay;
    return nullptr;
}

bool contains(const char* hay, const char* needle) { return find(hay, needle) != nullptr; }

// Addresses by ioctl, routes by routing netlink: eth0 gets 10.0.2.15/24
// and a default route through the gateway 10.0.2.2; lo comes up with
// 127.0.0.1 by itself.
int test_configure()
{
    int fd = sock(AF_INET, SOCK_DGRAM, 0);
    CHECK(fd >= 0);
    ifreq r = req("lo");
    r.flags = 1;
    CHECK(ioc(fd, SIOCSIFFLAGS, &r) == 0);
    r = req("lo");
    CHECK(ioc(fd, SIOCGIFADDR, &r) == 0 && r.addr.addr == ip(127, 0, 0, 1));

    r = req("eth0");
    r.addr = sin(ip(10, 0, 2, 15), 0);
    CHECK(ioc(fd, SIOCSIFADDR, &r) == 0);
    r = req("eth0");
    r.addr = sin(ip(255, 255, 255, 0), 0);
    CHECK(ioc(fd, SIOCSIFNETMASK, &r) == 0);
    // A mask with holes and a multicast address are refused.
    r = req("eth0");
    r.addr = sin(ip(255, 0, 255, 0), 0);
    CHECK(ioc(fd, SIOCSIFNETMASK, &r) == -EINVAL);
    r = req("eth0");
    r.addr = sin(ip(224, 0, 0, 1), 0);
    CHECK(ioc(fd, SIOCSIFADDR, &r) == -EINVAL);
    r = req("eth0");
    CHECK(ioc(fd, SIOCGIFNETMASK, &r) == 0 && r.addr.addr == ip(255, 255, 255, 0));
    r = req("eth0");
    CHECK(ioc(fd, SIOCGIFBRDADDR, &r) == 0 && r.addr.addr == ip(10, 0, 2, 255));
    r = req("eth0");
    r.flags = 1;
    CHECK(ioc(fd, SIOCSIFFLAGS, &r) == 0);
    close(fd);

    // RTM_NEWROUTE: rtmsg {family 2, dst_len 0, table main, proto boot,
    // scope universe, type unicast} with a gateway attribute.
    u8 body[20] = {AF_INET, 0, 0, 0, 254, 3, 0, 1};
    body[12] = 8;
    body[14] = 5;
    *reinterpret_cast<u32*>(body + 16) = ip(10, 0, 2, 2);
    CHECK(rtnl_request(24, 0x400 | 0x200, body, sizeof(body)) == 0);
    CHECK(rtnl_request(24, 0x400 | 0x200, body, sizeof(body)) == -EEXIST);

    // A second address in the subnet by netlink is a secondary; the same
    // one again is refused.
    u8 addr[16] = {AF_INET, 24, 0, 0, 2};
    addr[8] = 8;
    addr[10] = 2;
    *reinterpret_cast<u32*>(addr + 12) = ip(10, 0, 2, 16);
    CHECK(rtnl_request(20, 0x400, addr, sizeof(addr)) == 0);
    CHECK(rtnl_request(20, 0x400 | 0x200, addr, sizeof(addr)) == -EEXIST);
    CHECK(rtnl_request(21, 0, addr, sizeof(addr)) == 0);
    CHECK(rtnl_request(21, 0, addr, sizeof(addr)) == -EADDRNOTAVAIL);
    return 0;
}

// Echo requests to the gateway over a raw ICMP socket; each reply carries
// our identifier, sequence and payload back.
int test_ping_gateway()
{
    int fd = sock(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    CHECK(fd >= 0);
    CHECK(set_timeout(fd, 3000) == 0);
    int replies = 0;
    for (int seq = 1; seq <= 3; seq++) {
        u8 pkt[64] = {8, 0, 0, 0, 0x12, 0x34, 0, (u8)seq};
        for (int i = 8; i < 64; i++)
            pkt[i] = (u8)(i * 7 + seq);
        *reinterpret_cast<u16*>(pkt + 2) = csum(pkt, sizeof(pkt));
        sockaddr_in to = sin(ip(10, 0, 2, 2), 0);
        CHECK(sys(NR_SENDTO, fd, (long)pkt, sizeof(pkt), 0, (long)&to, sizeof(to)) == sizeof(pkt));
        for (int tries = 0; tries < 4; tries++) {
            static u8 buf[256];
            sockaddr_in from = {};
            int alen = sizeof(from);
            int n = sys(NR_RECVFROM, fd, (long)buf, sizeof(buf), 0, (long)&from, (long)&alen);
            CHECK(n > 0);
            int ihl = (buf[0] & 15) * 4;
            if (buf[ihl] != 0)
                continue;
            CHECK(from.addr == ip(10, 0, 2, 2) && n == ihl + 64);
            CHECK(buf[ihl + 4] == 0x12 && buf[ihl + 5] == 0x34 && buf[ihl + 7] == seq);
            CHECK(memcmp(buf + ihl + 8, pkt + 8, 56) == 0);
            CHECK(csum(buf + ihl, 64) == 0);
            replies++;
            break;
        }
    }
    CHECK(replies == 3);
    close(fd);
    return 0;
}

// UDP over loopback: sizes around and far above the MTU go through
// fragmentation and reassembly intact; connect, getsockname and ports.
int test_udp_loopback()
{
    int a = sock(AF_INET, SOCK_DGRAM, 0);
    int b = sock(AF_INET, SOCK_DGRAM, 0);
    CHECK(a >= 0 && b >= 0);
    sockaddr_in sa = sin(ip(127, 0, 0, 1), 5000);
    CHECK(sys(NR_BIND, a, (long)&sa, sizeof(sa)) == 0);
    int c = sock(AF_INET, SOCK_DGRAM, 0);
    CHECK(sys(NR_BIND, c, (long)&sa, sizeof(sa)) == -EADDRINUSE);
    close(c);
    CHECK(set_timeout(a, 2000) == 0);
    static u8 out[20000], in[20000];
    static const int sizes[] = {1, 1472, 1473, 4000, 16000, 20000};
    for (int size : sizes) {
        for (int i = 0; i < size; i++)
            out[i] = (u8)(i * 13 + size);
        CHECK(sys(NR_SENDTO, b, (long)out, size, 0, (long)&sa, sizeof(sa)) == size);
        sockaddr_in from = {};
        int alen = sizeof(from);
        int n = sys(NR_RECVFROM, a, (long)in, sizeof(in), 0, (long)&from, (long)&alen);
        CHECK(n == size && memcmp(in, out, size) == 0);
        CHECK(from.addr == ip(127, 0, 0, 1) && from.port != 0);
    }
    // An auto-bound sender has a port; a connected one needs no address.
    sockaddr_in me = {};
    int alen = sizeof(me);
    CHECK(sys(NR_GETSOCKNAME, b, (long)&me, (long)&alen) == 0 && me.port != 0);
    CHECK(sys(NR_SENDTO, b, (long)out, 8, 0, 0, 0) == -EDESTADDRREQ);
    CHECK(sys(NR_CONNECT, b, (long)&sa, sizeof(sa)) == 0);
    CHECK(sys(NR_SENDTO, b, (long)out, 8, 0, 0, 0) == 8);
    CHECK(sys(NR_RECVFROM, a, (long)in, sizeof(in), 0, 0, 0) == 8);
    // Larger than an IPv4 datagram can be.
    static u8 big[65600];
    CHECK(sys(NR_SENDTO, b, (long)big, 65508, 0, 0, 0) == -EMSGSIZE);
    // A datagram to a closed port comes back as "connection refused" on
    // a connected socket.
    sockaddr_in closed = sin(ip(127, 0, 0, 1), 5999);
    CHECK(sys(NR_CONNECT, b, (long)&closed, sizeof(closed)) == 0);
    CHECK(sys(NR_SENDTO, b, (long)out, 8, 0, 0, 0) == 8);
    CHECK(sys(NR_RECVFROM, b, (long)in, sizeof(in), MSG_DONTWAIT, 0, 0) == -ECONNREFUSED);
    CHECK(sys(NR_RECVFROM, a, (long)in, sizeof(in), MSG_DONTWAIT, 0, 0) == -EAGAIN);
    close(a);
    close(b);
    return 0;
}

constexpr int SO_REUSEPORT = 0x0200;
constexpr const char* PORT_RANGE = "/proc/sys/net/ipv4/ip_local_port_range";
int write_file(const char* path, const char* text);

// Automatic ports come from the local range, at its top end too, and a
// range whose every port is taken makes a bind to port 0 fail.
int test_udp_port_range()
{
    CHECK(write_file(PORT_RANGE, "65500 65535\n") == 12);
    constexpr int N = 36;
    int fds[N];
    bool seen[N] = {};
    for (int& fd : fds) {
        fd = sock(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in any = sin(0, 0);
        CHECK(sys(NR_BIND, fd, (long)&any, sizeof(any)) == 0);
        sockaddr_in me = {};
        int alen = sizeof(me);
        CHECK(sys(NR_GETSOCKNAME, fd, (long)&me, (long)&alen) == 0);
        int port = be16(me.port);
        CHECK(port >= 65500 && port <= 65535 && !seen[port - 65500]);
        seen[port - 65500] = true;
    }
    int extra = sock(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any = sin(0, 0);
    CHECK(sys(NR_BIND, extra, (long)&any, sizeof(any)) == -EADDRINUSE);
    close(extra);
    for (int fd : fds)
        close(fd);
    CHECK(write_file(PORT_RANGE, "32768 61000\n") == 12);
    return 0;
}

// Sockets that all ask for port reuse share a port; datagrams from many
// peers are spread over them, and a socket without the option is refused.
int test_udp_port_reuse()
{
    sockaddr_in sa = sin(ip(127, 0, 0, 1), 5100);
    int on = 1;
    int rx[2];
    for (int& fd : rx) {
        fd = sock(AF_INET, SOCK_DGRAM, 0);
        CHECK(sys(NR_SETSOCKOPT, fd, SOL_SOCKET, SO_REUSEPORT, (long)&on, sizeof(on)) == 0);
        CHECK(sys(NR_BIND, fd, (long)&sa, sizeof(sa)) == 0);
    }
    int plain = sock(AF_INET, SOCK_DGRAM, 0);
    CHECK(sys(NR_BIND, plain, (long)&sa, sizeof(sa)) == -EADDRINUSE);
    close(plain);
    constexpr int PEERS = 32;
    for (int i = 0; i < PEERS; i++) {
        int tx = sock(AF_INET, SOCK_DGRAM, 0);
        CHECK(sys(NR_SENDTO, tx, (long)&i, sizeof(i), 0, (long)&sa, sizeof(sa)) == sizeof(i));
        close(tx);
    }
    long ts[2] = {0, 50 * 1000 * 1000};
    sys(NR_NANOSLEEP, (long)ts, 0);
    int got[2] = {0, 0};
    for (int k = 0; k < 2; k++) {
        int v;
        while (sys(NR_RECVFROM, rx[k], (long)&v, sizeof(v), MSG_DONTWAIT, 0, 0) == sizeof(v))
            got[k]++;
    }
    CHECK(got[0] + got[1] == PEERS);
    CHECK(got[0] > 0 && got[1] > 0);
    close(rx[0]);
    close(rx[1]);
    return 0;
}

constexpr long NR_SENDFILE = 4207;
constexpr int SO_REUSEADDR = 0x0004;

int bound_udp(u32 addr, u16 port, bool reuse)
{
    int fd = sock(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    if (fd < 0 || (reuse && sys(NR_SETSOCKOPT, fd, SOL_SOCKET, SO_REUSEADDR, (long)&on, sizeof(on))))
        return -1;
    sockaddr_in sa = sin(addr, port);
    int err = sys(NR_BIND, fd, (long)&sa, sizeof(sa));
    if (err) {
        close(fd);
        return err;
    }
    return fd;
}

// Which of fds holds a datagram (read and dropped), -1 for none.
int receiver_of(const int* fds, int n)
{
    long ts[2] = {0, 20 * 1000 * 1000};
    sys(NR_NANOSLEEP, (long)ts, 0);
    int who = -1;
    for (int i = 0; i < n; i++) {
        char c;
        while (sys(NR_RECVFROM, fds[i], (long)&c, 1, MSG_DONTWAIT, 0, 0) >= 0)
            who = who == -1 ? i : -2;
    }
    return who;
}

// More than ten sockets on one port: binding and delivery go through the
// table keyed by address and port, falling back to the wildcard address;
// a connect that fills in the local address moves the socket there.
int test_udp_crowded_port()
{
    constexpr int N = 11;
    constexpr u16 PORT = 5200, SHARED = 5201;
    int fds[N + 2];
    for (int i = 0; i < N; i++) {
        fds[i] = bound_udp(ip(127, 0, 0, 2 + i), PORT, false);
        CHECK(fds[i] >= 0);
    }
    // Conflicts are still found: the same address, and the wildcard one,
    // whose own slot holds none of the bound sockets.
    struct {
        u32 addr;
        int result;
    } binds[] = {{ip(127, 0, 0, 7), -EADDRINUSE}, {0, -EADDRINUSE}, {ip(127, 0, 0, 40), 0}};
    for (auto& b : binds) {
        int fd = bound_udp(b.addr, PORT, false);
        CHECK(fd >= 0 ? b.result == 0 : fd == b.result);
        if (fd >= 0)
            fds[N] = fd;
    }
    int tx = sock(AF_INET, SOCK_DGRAM, 0);
    for (int i = 0; i <= N; i++) {
        sockaddr_in to = sin(i == N ? ip(127, 0, 0, 40) : ip(127, 0, 0, 2 + i), PORT);
        CHECK(sys(NR_SENDTO, tx, (long)"x", 1, 0, (long)&to, sizeof(to)) == 1);
        CHECK(receiver_of(fds, N + 1) == i);
    }
    for (int i = 0; i <= N; i++)
        close(fds[i]);

    // Ten specific addresses and the wildcard share a port.
    for (int i = 0; i < N; i++) {
        fds[i] = bound_udp(i == N - 1 ? 0 : ip(127, 0, 0, 2 + i), SHARED, true);
        CHECK(fds[i] >= 0);
    }
    struct {
        u32 to;
        int receiver;
    } deliveries[] = {{ip(127, 0, 0, 4), 2}, {ip(127, 0, 0, 1), N - 1}, {ip(127, 0, 0, 50), N - 1}};
    for (auto& d : deliveries) {
        sockaddr_in to = sin(d.to, SHARED);
        CHECK(sys(NR_SENDTO, tx, (long)"x", 1, 0, (long)&to, sizeof(to)) == 1);
        CHECK(receiver_of(fds, N) == d.receiver);
    }
    // The wildcard socket connects to tx and so is bound to 127.0.0.1;
    // tx's datagrams still find it, now by its new address.
    sockaddr_in txa = {};
    int alen = sizeof(txa);
    CHECK(sys(NR_GETSOCKNAME, tx, (long)&txa, (long)&alen) == 0);
    txa.addr = ip(127, 0, 0, 1);
    CHECK(sys(NR_CONNECT, fds[N - 1], (long)&txa, sizeof(txa)) == 0);
    sockaddr_in to = sin(ip(127, 0, 0, 1), SHARED);
    CHECK(sys(NR_SENDTO, tx, (long)"x", 1, 0, (long)&to, sizeof(to)) == 1);
    CHECK(receiver_of(fds, N) == N - 1);
    for (int i = 0; i < N; i++)
        close(fds[i]);
    close(tx);
    return 0;
}

// A file sent into a connected UDP socket leaves as one datagram, also
// above the loopback MTU; an unconnected socket has no destination.
int test_udp_sendfile()
{
    static u8 data[40000], in[40000];
    for (unsigned i = 0; i < sizeof(data); i++)
        data[i] = (u8)(i * 7 + i / 251);
    int f = utest::open("/udp-sendfile", utest::O_RDWR | utest::O_CREAT | utest::O_TRUNC, 0644);
    CHECK(f >= 0 && write(f, data, sizeof(data)) == (int)sizeof(data));
    sockaddr_in sa = sin(ip(127, 0, 0, 1), 5300);
    int rx = bound_udp(sa.addr, 5300, false);
    CHECK(rx >= 0 && set_timeout(rx, 2000) == 0);
    int tx = sock(AF_INET, SOCK_DGRAM, 0);
    long off = 0;
    CHECK(sys(NR_SENDFILE, tx, f, (long)&off, 100) == -EDESTADDRREQ);
    CHECK(sys(NR_CONNECT, tx, (long)&sa, sizeof(sa)) == 0);
    // At a 1500-byte MTU the datagrams above it go to loopback whole, to
    // be cut by the device (which loopback never needs to do).
    constexpr unsigned SIOCSIFMTU = 0x8922;
    static const int sizes[] = {1, 1000, 4096, 10000, 40000};
    static const int mtus[] = {1500, 65536};
    for (int mtu : mtus) {
        ifreq r = req("lo");
        r.mtu = mtu;
        CHECK(ioc(tx, SIOCSIFMTU, &r) == 0);
        for (int size : sizes) {
            off = 0;
            CHECK(sys(NR_SENDFILE, tx, f, (long)&off, size) == size);
            CHECK(sys(NR_RECVFROM, rx, (long)in, sizeof(in), 0, 0, 0) == size && memcmp(in, data, size) == 0);
            CHECK(sys(NR_SENDTO, tx, (long)data, size, 0, 0, 0) == size);
            CHECK(sys(NR_RECVFROM, rx, (long)in, sizeof(in), 0, 0, 0) == size && memcmp(in, data, size) == 0);
        }
    }
    close(tx);
    close(rx);
    close(f);
    return 0;
}

int write_file(const char* path, const char* text)
{
    int fd = utest::open(path, utest::O_WRONLY);
    if (fd < 0)
        return fd;
    int n = write(fd, text, strlen(text));
    close(fd);
    return n;
}

constexpr long NR_RECVMSG = 4177, NR_SENDMSG = 4179;
constexpr int SOCK_STREAM = 2, MSG_ERRQUEUE = 0x2000, SO_ERROR = 0x1007, IP_ROUTER_ALERT = 5,
              IP_MULTICAST_IF_ = 32, IP_ADD_MEMBERSHIP_ = 35, SOL_UDP = 17, UDP_CORK = 1, EPROTO = 71,
              ENOBUFS_ = 132, EHOSTUNREACH = 148;

struct iovec {
    void* base;
    unsigned len;
};
struct msghdr {
    void* name;
    int namelen;
    iovec* iov;
    unsigned iovlen;
    void* control;
    unsigned controllen;
    unsigned flags;
};
// The extended error of an error-queue receive: errno, origin, type,
// code, pad, info, data, then the offender's address.
struct errqueue_entry {
    int n;            // bytes of the queued packet that were copied
    sockaddr_in from;  // the address the error is about
    u32 err;
    u8 origin, type, code;
    u32 info;
};

// Takes one error from fd's error queue; n < 0 on failure.
errqueue_entry read_error(int fd)
{
    errqueue_entry e = {};
    static u8 data[128];
    alignas(4) static u8 control[128];
    iovec iov = {data, sizeof(data)};
    msghdr m = {&e.from, sizeof(e.from), &iov, 1, control, sizeof(control), 0};
    e.n = sys(NR_RECVMSG, fd, (long)&m, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (e.n < 0)
        return e;
    // The IP-level error message is the last control message.
    for (unsigned off = 0; off + 12 <= m.controllen;) {
        unsigned len;
        int level, type;
        memcpy(&len, control + off, 4);
        memcpy(&level, control + off + 4, 4);
        memcpy(&type, control + off + 8, 4);
        if (level == SOL_IP && type == IP_RECVERR) {
            memcpy(&e.err, control + off + 12, 4);
            e.origin = control[off + 16];
            e.type = control[off + 17];
            e.code = control[off + 18];
            memcpy(&e.info, control + off + 20, 4);
        }
        off += (len + 3) & ~3u;
    }
    return e;
}

// Sends an ICMP message of the given type, code and header word to
// 127.0.0.1, quoting a datagram of protocol 99 from 127.0.0.1 to `quoted`.
int inject_icmp_error(u8 type, u8 code, u32 word, u32 quoted)
{
    int fd = sock(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (fd < 0)
        return fd;
    u8 pkt[8 + 20 + 8] = {type, code};
    memcpy(pkt + 4, &word, 4);
    u8* q = pkt + 8;
    q[0] = 0x45;
    q[3] = 48;
    q[8] = 64;
    q[9] = 99;
    u32 lo = ip(127, 0, 0, 1);
    memcpy(q + 12, &lo, 4);
    memcpy(q + 16, &quoted, 4);
    *reinterpret_cast<u16*>(q + 10) = csum(q, 20);
    *reinterpret_cast<u16*>(pkt + 2) = csum(pkt, sizeof(pkt));
    sockaddr_in to = sin(lo, 0);
    int n = sys(NR_SENDTO, fd, (long)pkt, sizeof(pkt), 0, (long)&to, sizeof(to));
    close(fd);
    long ts[2] = {0, 20 * 1000 * 1000};
    sys(NR_NANOSLEEP, (long)ts, 0);
    return n;
}

int sockopt_int(int fd, int level, int opt, int v) { return sys(NR_SETSOCKOPT, fd, level, opt, (long)&v, sizeof(v)); }

// The error queue reports the destination of the failed datagram and the
// ICMP message about it, and leaves no stale socket error behind; raw
// sockets hear redirects and, with path-MTU discovery off, fragmentation
// errors without an MTU.
int test_error_queue()
{
    // A datagram from 127.0.0.1 to a closed port of 10.0.2.15: the ICMP
    // error comes to 127.0.0.1 and quotes 10.0.2.15.
    int u = sock(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in me = sin(ip(127, 0, 0, 1), 0);
    CHECK(sys(NR_BIND, u, (long)&me, sizeof(me)) == 0);
    CHECK(sockopt_int(u, SOL_IP, IP_RECVERR, 1) == 0);
    sockaddr_in closed = sin(ip(10, 0, 2, 15), 5998);
    CHECK(sys(NR_SENDTO, u, (long)"ping", 4, 0, (long)&closed, sizeof(closed)) == 4);
    long ts[2] = {0, 20 * 1000 * 1000};
    sys(NR_NANOSLEEP, (long)ts, 0);
    errqueue_entry e = read_error(u);
    CHECK(e.n == 4 && e.err == ECONNREFUSED && e.origin == 2 && e.type == 3 && e.code == 3);
    CHECK(e.from.addr == ip(10, 0, 2, 15) && e.from.port == be16(5998));
    int soerr = -1, len = sizeof(soerr);
    CHECK(sys(NR_GETSOCKOPT, u, SOL_SOCKET, SO_ERROR, (long)&soerr, (long)&len) == 0 && soerr == 0);
    CHECK(read_error(u).n == -EAGAIN);
    close(u);

    int r = sock(AF_INET, SOCK_RAW, 99);
    CHECK(r >= 0 && sockopt_int(r, SOL_IP, IP_RECVERR, 1) == 0);
    CHECK(inject_icmp_error(5, 1, ip(127, 0, 0, 5), ip(127, 0, 0, 2)) == 36);
    e = read_error(r);
    CHECK(e.n == 8 && e.err == EHOSTUNREACH && e.origin == 2 && e.type == 5 && e.code == 1);
    CHECK(e.from.addr == ip(127, 0, 0, 2));
    // Fragmentation needed with no MTU is ignored, unless path-MTU
    // discovery is off: then it is passed on with info 0.
    CHECK(inject_icmp_error(3, 4, 0, ip(127, 0, 0, 3)) == 36);
    CHECK(read_error(r).n == -EAGAIN);
    CHECK(write_file("/proc/sys/net/ipv4/ip_no_pmtu_disc", "1\n") == 2);
    CHECK(inject_icmp_error(3, 4, 0, ip(127, 0, 0, 3)) == 36);
    CHECK(write_file("/proc/sys/net/ipv4/ip_no_pmtu_disc", "0\n") == 2);
    e = read_error(r);
    CHECK(e.n == 8 && e.err == EMSGSIZE && e.type == 3 && e.code == 4 && e.info == 0);
    CHECK(e.from.addr == ip(127, 0, 0, 3));
    close(r);
    return 0;
}

// Option refusals and forms: router alert, the short membership form of
// the multicast interface, memberships on stream sockets and the UDP
// option length.
int test_option_forms()
{
    int r = sock(AF_INET, SOCK_RAW, 99);
    CHECK(sockopt_int(r, SOL_IP, IP_ROUTER_ALERT, 0) == -ENOBUFS_);
    CHECK(sockopt_int(r, SOL_IP, IP_ROUTER_ALERT, 1) == 0);
    CHECK(sockopt_int(r, SOL_IP, IP_ROUTER_ALERT, 1) == -EADDRINUSE);
    CHECK(sockopt_int(r, SOL_IP, IP_ROUTER_ALERT, 0) == 0);
    close(r);
    r = sock(AF_INET, SOCK_RAW, 255);
    CHECK(sockopt_int(r, SOL_IP, IP_ROUTER_ALERT, 1) == -EINVAL);
    close(r);

    int u = sock(AF_INET, SOCK_DGRAM, 0);
    u32 mreq[3] = {ip(224, 1, 1, 1), ip(10, 0, 2, 15), 0};
    CHECK(sys(NR_SETSOCKOPT, u, SOL_IP, IP_MULTICAST_IF_, (long)mreq, 2) == -EINVAL);
    CHECK(sys(NR_SETSOCKOPT, u, SOL_IP, IP_MULTICAST_IF_, (long)mreq, 8) == 0);
    u32 got = 0;
    int len = 8;
    CHECK(sys(NR_GETSOCKOPT, u, SOL_IP, IP_MULTICAST_IF_, (long)&got, (long)&len) == 0);
    CHECK(len == 4 && got == ip(10, 0, 2, 15));
    int cork = 7;
    len = -1;
    CHECK(sys(NR_GETSOCKOPT, u, SOL_UDP, UDP_CORK, (long)&cork, (long)&len) == 0 && len == 4 && cork == 0);
    close(u);

    // Encapsulation of another kind than ESP in UDP brings its own receive
    // hook: without one, datagrams that look like ESP are plain UDP.
    constexpr int UDP_ENCAP = 100;
    int rx = sock(AF_INET, SOCK_DGRAM, 0), tx = sock(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at = sin(ip(127, 0, 0, 1), 4700);
    CHECK(sys(NR_BIND, rx, (long)&at, sizeof(at)) == 0);
    CHECK(sockopt_int(rx, SOL_UDP, UDP_ENCAP, 4) == -99);
    CHECK(sockopt_int(rx, SOL_UDP, UDP_ENCAP, 3) == 0);
    int type = 0;
    len = 4;
    CHECK(sys(NR_GETSOCKOPT, rx, SOL_UDP, UDP_ENCAP, (long)&type, (long)&len) == 0 && type == 3);
    const u8 esp_like[12] = {0x11, 0, 0, 0, 0, 0, 0, 1};
    CHECK(sys(NR_SENDTO, tx, (long)esp_like, sizeof(esp_like), 0, (long)&at, sizeof(at)) == 12);
    u8 in[16];
    CHECK(sys(NR_RECVFROM, rx, (long)in, sizeof(in), MSG_DONTWAIT, 0, 0) == 12 && in[0] == 0x11);
    close(rx);
    close(tx);

    int t = sock(AF_INET, SOCK_STREAM, 0);
    u32 join[3] = {ip(239, 1, 2, 9), 0, 0};
    CHECK(sys(NR_SETSOCKOPT, t, SOL_IP, IP_ADD_MEMBERSHIP_, (long)join, sizeof(join)) == -EPROTO);
    close(t);
    return 0;
}

// Stream sockets: IP options shrink the segment size by their length, and
// the packet options are read back as control messages.
int test_stream_options()
{
    constexpr long NR_LISTEN = 4174, NR_ACCEPT = 4168;
    constexpr int IP_OPTIONS = 4, IP_PKTINFO = 8, IP_PKTOPTIONS = 9, IP_RECVTTL = 12, SOL_TCP = 6, TCP_MAXSEG = 2,
                  ENOPROTOOPT = 99;
    // A small MTU on lo, so that the segment size follows the path and not
    // the peer's window.
    constexpr unsigned SIOCSIFMTU = 0x8922;
    int ctl_fd = sock(AF_INET, SOCK_DGRAM, 0);
    ifreq r = req("lo");
    *reinterpret_cast<int*>(&r.addr) = 1500;
    CHECK(ioc(ctl_fd, SIOCSIFMTU, &r) == 0);
    int l = sock(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = sin(ip(127, 0, 0, 1), 7400);
    CHECK(sys(NR_BIND, l, (long)&sa, sizeof(sa)) == 0 && sys(NR_LISTEN, l, 1) == 0);
    int c = sock(AF_INET, SOCK_STREAM, 0);
    CHECK(sys(NR_CONNECT, c, (long)&sa, sizeof(sa)) == 0);
    int a = sys(NR_ACCEPT, l, 0, 0);
    CHECK(a >= 0);
    int mss0 = 0, mss1 = 0, len = 4;
    CHECK(sys(NR_GETSOCKOPT, c, SOL_TCP, TCP_MAXSEG, (long)&mss0, (long)&len) == 0 && mss0 > 100);
    const u8 nops[4] = {1, 1, 1, 0};
    CHECK(sys(NR_SETSOCKOPT, c, SOL_IP, IP_OPTIONS, (long)nops, sizeof(nops)) == 0);
    len = 4;
    CHECK(sys(NR_GETSOCKOPT, c, SOL_TCP, TCP_MAXSEG, (long)&mss1, (long)&len) == 0);
    r = req("lo");
    *reinterpret_cast<int*>(&r.addr) = 64 * 1024;
    CHECK(ioc(ctl_fd, SIOCSIFMTU, &r) == 0);
    close(ctl_fd);
    if (mss1 != mss0 - 4)
        printf("    segment sizes %d then %d\n", mss0, mss1);
    CHECK(mss1 == mss0 - 4);

    CHECK(sockopt_int(c, SOL_IP, IP_PKTINFO, 1) == 0 && sockopt_int(c, SOL_IP, IP_RECVTTL, 1) == 0);
    alignas(4) static u8 ctl[64];
    len = sizeof(ctl);
    CHECK(sys(NR_GETSOCKOPT, c, SOL_IP, IP_PKTOPTIONS, (long)ctl, (long)&len) == 0);
    // Packet information (12 bytes) then the TTL (an int), each padded.
    CHECK(len == 24 + 16);
    u32 w[6];
    memcpy(w, ctl, sizeof(w));
    CHECK(w[0] == 24 && w[1] == (u32)SOL_IP && w[2] == (u32)IP_PKTINFO && w[5] == ip(127, 0, 0, 1));
    memcpy(w, ctl + 24, 16);
    CHECK(w[0] == 16 && w[2] == (u32)IP_TTL);
    int u = sock(AF_INET, SOCK_DGRAM, 0);
    len = sizeof(ctl);
    CHECK(sys(NR_GETSOCKOPT, u, SOL_IP, IP_PKTOPTIONS, (long)ctl, (long)&len) == -ENOPROTOOPT);
    close(u);
    close(a);
    close(c);
    close(l);
    return 0;
}

// One IPv4 address of lo as the address dump shows it.
struct dumped_addr {
    bool found;
    u8 flags;
};

// Looks for `addr` on lo (index 1) in an RTM_GETADDR dump.
dumped_addr find_addr(u32 addr)
{
    dumped_addr d = {false, 0};
    int fd = sock(AF_NETLINK, SOCK_DGRAM, 0);
    char msg[24] = {};
    auto* h = reinterpret_cast<nlmsghdr*>(msg);
    h->len = 24;
    h->type = 22;
    h->flags = 1 | 0x300;
    h->seq = 9;
    msg[16] = AF_INET;
    u32 to[3] = {AF_NETLINK, 0, 0};
    sys(NR_SENDTO, fd, (long)msg, h->len, 0, (long)to, 12);
    alignas(4) static char buf[8192];
    for (bool done = false; !done;) {
        int n = sys(NR_RECVFROM, fd, (long)buf, sizeof(buf), MSG_DONTWAIT, 0, 0);
        if (n <= 0)
            break;
        for (int off = 0; off + 16 <= n;) {
            auto* m = reinterpret_cast<nlmsghdr*>(buf + off);
            if (m->type == 3 || m->len < 16) {
                done = true;
                break;
            }
            const u8* ifa = reinterpret_cast<const u8*>(buf + off + 16);
            int index;
            memcpy(&index, ifa + 4, 4);
            for (u32 a = 24; a + 8 <= m->len;) {
                u16 alen, atype;
                memcpy(&alen, buf + off + a, 2);
                memcpy(&atype, buf + off + a + 2, 2);
                u32 v;
                memcpy(&v, buf + off + a + 4, 4);
                if (alen < 4)
                    break;
                if (atype == 2 && v == addr && index == 1) {
                    d.found = true;
                    d.flags = ifa[2];
                }
                a += (alen + 3) & ~3u;
            }
            off += (m->len + 3) & ~3u;
        }
    }
    close(fd);
    return d;
}

// RTM_NEWADDR or RTM_DELADDR of addr/24 on lo, with lifetimes when valid
// is not 0xffffffff.
int lo_addr(u16 type, u32 addr, u32 preferred = 0xffffffff, u32 valid = 0xffffffff)
{
    u8 body[8 + 8 + 20] = {AF_INET, 24, 0, 0, 1};
    body[8] = 8;
    body[10] = 2;
    memcpy(body + 12, &addr, 4);
    int len = 16;
    if (valid != 0xffffffff || preferred != 0xffffffff) {
        body[16] = 20;
        body[18] = 6;
        memcpy(body + 20, &preferred, 4);
        memcpy(body + 24, &valid, 4);
        len += 20;
    }
    return rtnl_request(type, type == 20 ? 0x400 : 0, body, len);
}

// Address lifetimes: refused combinations, a preferred lifetime of 0 makes
// the address deprecated, a valid one of 2 s removes it. Deleting the
// primary of a subnet promotes its secondary only when asked to.
int test_address_lifetimes_and_promotion()
{
    const u32 a = ip(10, 9, 0, 1);
    CHECK(lo_addr(20, a, 0, 0) == -EINVAL);
    CHECK(lo_addr(20, a, 100, 50) == -EINVAL);
    CHECK(lo_addr(20, a, 0, 2) == 0);
    dumped_addr d = find_addr(a);
    CHECK(d.found && (d.flags & 0x20) && !(d.flags & 0x80));
    long ts[2] = {3, 500 * 1000 * 1000};
    sys(NR_NANOSLEEP, (long)ts, 0);
    CHECK(!find_addr(a).found);

    const char* promote = "/proc/sys/net/ipv4/conf/lo/promote_secondaries";
    const u32 p1 = ip(10, 9, 1, 1), p2 = ip(10, 9, 1, 2), q1 = ip(10, 9, 2, 1), q2 = ip(10, 9, 2, 2);
    CHECK(write_file(promote, "1\n") == 2);
    CHECK(lo_addr(20, p1) == 0 && lo_addr(20, p2) == 0);
    d = find_addr(p2);
    CHECK(d.found && (d.flags & 0x01));
    CHECK(lo_addr(21, p1) == 0);
    d = find_addr(p2);
    CHECK(d.found && !(d.flags & 0x01));
    CHECK(lo_addr(21, p2) == 0);
    CHECK(write_file(promote, "0\n") == 2);
    CHECK(lo_addr(20, q1) == 0 && lo_addr(20, q2) == 0);
    CHECK(lo_addr(21, q1) == 0);
    CHECK(!find_addr(q2).found);
    return 0;
}

// An echo request to the subnet's broadcast address is answered only when
// broadcasts are not ignored, and then from this host's own address.
int test_broadcast_echo()
{
    int fd = sock(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    CHECK(fd >= 0 && sockopt_int(fd, SOL_SOCKET, SO_BROADCAST, 1) == 0);
    CHECK(set_timeout(fd, 300) == 0);
    auto answered = [&](u8 seq) {
        u8 pkt[16] = {8, 0, 0, 0, 0x56, 0x78, 0, seq};
        *reinterpret_cast<u16*>(pkt + 2) = csum(pkt, sizeof(pkt));
        sockaddr_in to = sin(ip(10, 0, 2, 255), 0);
        sys(NR_SENDTO, fd, (long)pkt, sizeof(pkt), 0, (long)&to, sizeof(to));
        for (;;) {
            static u8 buf[256];
            sockaddr_in from = {};
            int alen = sizeof(from);
            int n = sys(NR_RECVFROM, fd, (long)buf, sizeof(buf), 0, (long)&from, (long)&alen);
            if (n < 0)
                return false;
            int ihl = (buf[0] & 15) * 4;
            if (buf[ihl] == 0 && buf[ihl + 7] == seq && from.addr == ip(10, 0, 2, 15))
                return true;
        }
    };
    CHECK(!answered(1));
    CHECK(write_file("/proc/sys/net/ipv4/icmp_echo_ignore_broadcasts", "0\n") == 2);
    bool yes = answered(2);
    CHECK(write_file("/proc/sys/net/ipv4/icmp_echo_ignore_broadcasts", "1\n") == 2);
    CHECK(yes);
    close(fd);
    return 0;
}

// 65 sockets on one port all get a copy of a multicast datagram, beyond
// the 64 that are collected at a time.
int test_many_mcast_receivers()
{
    const u32 g = ip(239, 1, 2, 7);
    static int fds[65];
    for (int& fd : fds) {
        fd = sock(AF_INET, SOCK_DGRAM, 0);
        CHECK(sockopt_int(fd, SOL_SOCKET, 4 /* SO_REUSEADDR */, 1) == 0);
        sockaddr_in any = sin(0, 7300);
        CHECK(sys(NR_BIND, fd, (long)&any, sizeof(any)) == 0);
    }
    u32 mreq[3] = {g, 0, 2};
    CHECK(sys(NR_SETSOCKOPT, fds[0], SOL_IP, IP_ADD_MEMBERSHIP, (long)mreq, sizeof(mreq)) == 0);
    int tx = sock(AF_INET, SOCK_DGRAM, 0);
    u32 ifaddr = ip(10, 0, 2, 15);
    CHECK(sys(NR_SETSOCKOPT, tx, SOL_IP, IP_MULTICAST_IF_, (long)&ifaddr, sizeof(ifaddr)) == 0);
    sockaddr_in to = sin(g, 7300);
    CHECK(sys(NR_SENDTO, tx, (long)"mc", 2, 0, (long)&to, sizeof(to)) == 2);
    close(tx);
    long ts[2] = {0, 50 * 1000 * 1000};
    sys(NR_NANOSLEEP, (long)ts, 0);
    int got = 0;
    for (int fd : fds) {
        char in[8];
        got += sys(NR_RECVFROM, fd, (long)in, sizeof(in), MSG_DONTWAIT, 0, 0) == 2;
        close(fd);
    }
    CHECK(got == 65);
    return 0;
}

constexpr const char* FORCE_IGMP = "/proc/sys/net/ipv4/conf/eth0/force_igmp_version";

// IP-level options read back what was set; a group join shows in
// /proc/net/igmp and, with version 2 forced, is reported at once.
int test_options_and_groups()
{
    CHECK(write_file(FORCE_IGMP, "2\n") == 2);
    int fd = sock(AF_INET, SOCK_DGRAM, 0);
    int ttl = 17, got = 0, len = sizeof(got);
    CHECK(sys(NR_SETSOCKOPT, fd, SOL_IP, IP_TTL, (long)&ttl, sizeof(ttl)) == 0);
    CHECK(sys(NR_GETSOCKOPT, fd, SOL_IP, IP_TTL, (long)&got, (long)&len) == 0 && got == 17);
    ttl = 0;
    CHECK(sys(NR_SETSOCKOPT, fd, SOL_IP, IP_TTL, (long)&ttl, sizeof(ttl)) == -EINVAL);
    int on = 1;
    CHECK(sys(NR_SETSOCKOPT, fd, SOL_IP, IP_RECVERR, (long)&on, sizeof(on)) == 0);
    // Broadcast needs permission.
    sockaddr_in bc = sin(ip(10, 0, 2, 255), 9);
    CHECK(sys(NR_SENDTO, fd, (long)&on, 4, 0, (long)&bc, sizeof(bc)) == -13);
    CHECK(sys(NR_SETSOCKOPT, fd, SOL_SOCKET, SO_BROADCAST, (long)&on, sizeof(on)) == 0);
    CHECK(sys(NR_SENDTO, fd, (long)&on, 4, 0, (long)&bc, sizeof(bc)) == 4);
    u32 mreq[3] = {ip(239, 1, 2, 3), 0, 2};
    CHECK(sys(NR_SETSOCKOPT, fd, SOL_IP, IP_ADD_MEMBERSHIP, (long)mreq, sizeof(mreq)) == 0);
    CHECK(sys(NR_SETSOCKOPT, fd, SOL_IP, IP_ADD_MEMBERSHIP, (long)mreq, sizeof(mreq)) == -EADDRINUSE);
    static char buf[4096];
    CHECK(utest::slurp("/proc/net/igmp", buf, sizeof(buf)) > 0);
    CHECK(contains(buf, "eth0") && contains(buf, "030201EF") && contains(buf, "010000E0"));
    // The unsolicited report goes out within a few ticks.
    long ts[2] = {0, 200 * 1000 * 1000};
    sys(NR_NANOSLEEP, (long)ts, 0);
    CHECK(utest::slurp("/proc/net/igmp", buf, sizeof(buf)) > 0);
    const char* line = buf;
    while (*line && memcmp(line, "030201EF", 8))
        line++;
    while (*line && *line != '\n')
        line++;
    // The reporter column: our report went out.
    CHECK(*line == '\n' && line[-1] == '1' && line[-2] == '\t');
    close(fd);
    CHECK(utest::slurp("/proc/net/igmp", buf, sizeof(buf)) > 0);
    CHECK(!contains(buf, "030201EF"));
    CHECK(write_file(FORCE_IGMP, "0\n") == 2);
    return 0;
}

constexpr int IP_MULTICAST_IF = 32, IP_BLOCK_SOURCE = 38, IP_ADD_SOURCE_MEMBERSHIP = 39,
              IP_DROP_SOURCE_MEMBERSHIP = 40, IP_MSFILTER = 41, MCAST_MSFILTER = 48, ENOBUFS = 132;

struct mreq_source {
    u32 group, iface, source;
};
struct msfilter {
    u32 group, iface, fmode, numsrc, slist[4];
};

int source_opt(int fd, int opt, u32 group, u32 source)
{
    mreq_source m = {group, ip(10, 0, 2, 15), source};
    return sys(NR_SETSOCKOPT, fd, SOL_IP, opt, (long)&m, sizeof(m));
}

// Reads the socket's filter for group: its mode and up to 4 sources.
int get_filter(int fd, u32 group, msfilter* f)
{
    *f = msfilter{group, ip(10, 0, 2, 15), 0, 4, {}};
    int len = sizeof(*f);
    int r = sys(NR_GETSOCKOPT, fd, SOL_IP, IP_MSFILTER, (long)f, (long)&len);
    return r < 0 ? r : len;
}

bool mcfilter_has(const char* row)
{
    static char buf[2048];
    return utest::slurp("/proc/net/mcfilter", buf, sizeof(buf)) > 0 && contains(buf, row);
}

// Whether a datagram sent by this host to group:7300 reaches fd.
bool reaches(int fd, u32 group)
{
    int tx = sock(AF_INET, SOCK_DGRAM, 0);
    u32 ifaddr = ip(10, 0, 2, 15);
    sys(NR_SETSOCKOPT, tx, SOL_IP, IP_MULTICAST_IF, (long)&ifaddr, sizeof(ifaddr));
    sockaddr_in to = sin(group, 7300);
    sys(NR_SENDTO, tx, (long)"mc", 2, 0, (long)&to, sizeof(to));
    close(tx);
    long ts[2] = {0, 20 * 1000 * 1000};
    sys(NR_NANOSLEEP, (long)ts, 0);
    char in[8];
    return sys(NR_RECVFROM, fd, (long)in, sizeof(in), MSG_DONTWAIT, 0, 0) == 2;
}

// Source filters of version 3: include and exclude lists per socket, the
// device's combined filter in /proc/net/mcfilter, whole filters set and
// read back, delivery by source, and the reports (checked in the pcap).
int test_source_filters()
{
    const u32 g = ip(239, 1, 2, 4), gw = ip(10, 0, 2, 2), self = ip(10, 0, 2, 15);
    int a = sock(AF_INET, SOCK_DGRAM, 0), b = sock(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any = sin(0, 7300);
    CHECK(sys(NR_BIND, a, (long)&any, sizeof(any)) == 0);

    CHECK(source_opt(a, IP_ADD_SOURCE_MEMBERSHIP, g, gw) == 0);
    CHECK(source_opt(a, IP_ADD_SOURCE_MEMBERSHIP, g, ip(10, 0, 2, 3)) == 0);
    CHECK(source_opt(a, IP_ADD_SOURCE_MEMBERSHIP, g, gw) == -EADDRNOTAVAIL);
    CHECK(source_opt(a, IP_BLOCK_SOURCE, g, ip(10, 0, 2, 9)) == -EINVAL);  // the list is an include list
    msfilter f;
    CHECK(get_filter(a, g, &f) == 24 && f.fmode == 1 && f.numsrc == 2 && f.slist[0] == gw &&
          f.slist[1] == ip(10, 0, 2, 3));
    CHECK(mcfilter_has("eth0 0xef010204 0x0a000202      1      0"));
    CHECK(source_opt(a, IP_DROP_SOURCE_MEMBERSHIP, g, ip(10, 0, 2, 3)) == 0);
    CHECK(source_opt(a, IP_DROP_SOURCE_MEMBERSHIP, g, ip(10, 0, 2, 3)) == -EADDRNOTAVAIL);
    CHECK(!mcfilter_has("0x0a000203"));

    // Only listed sources get through.
    CHECK(!reaches(a, g));
    CHECK(source_opt(a, IP_ADD_SOURCE_MEMBERSHIP, g, self) == 0);
    CHECK(reaches(a, g));

    // A second socket excludes one source: the device's filter turns to
    // exclude mode and counts both sockets.
    u32 mreq[3] = {g, 0, 2};
    CHECK(sys(NR_SETSOCKOPT, b, SOL_IP, IP_ADD_MEMBERSHIP, (long)mreq, sizeof(mreq)) == 0);
    CHECK(source_opt(b, IP_BLOCK_SOURCE, g, ip(10, 0, 2, 9)) == 0);
    CHECK(mcfilter_has("eth0 0xef010204 0x0a000209      0      1"));
    CHECK(mcfilter_has("eth0 0xef010204 0x0a000202      1      0"));
    // A whole filter replaces the list; more sources than allowed are refused.
    msfilter nf = {g, self, 0, 2, {ip(10, 0, 2, 7), ip(10, 0, 2, 8)}};
    CHECK(sys(NR_SETSOCKOPT, b, SOL_IP, IP_MSFILTER, (long)&nf, 24) == 0);
    CHECK(get_filter(b, g, &f) == 24 && f.fmode == 0 && f.numsrc == 2);
    CHECK(!mcfilter_has("0x0a000209"));
    CHECK(write_file("/proc/sys/net/ipv4/igmp_max_msf", "1\n") == 2);
    CHECK(sys(NR_SETSOCKOPT, b, SOL_IP, IP_MSFILTER, (long)&nf, 24) == -ENOBUFS);
    CHECK(write_file("/proc/sys/net/ipv4/igmp_max_msf", "10\n") == 3);
    // The protocol-independent layout reads the same filter.
    static u32 gf[(4 + 128 + 4 + 4 + 2 * 128) / 4];
    gf[0] = 2;
    *reinterpret_cast<u16*>(&gf[1]) = AF_INET;
    gf[2] = g;
    gf[34] = 2;  // room for two sources
    int len = sizeof(gf);
    CHECK(sys(NR_GETSOCKOPT, b, SOL_IP, MCAST_MSFILTER, (long)gf, (long)&len) == 0);
    CHECK(len == 140 + 2 * 128 && gf[33] == 0 && gf[34] == 2 && gf[35 + 1] == ip(10, 0, 2, 7));

    static char buf[2048];
    CHECK(utest::slurp("/proc/net/igmp", buf, sizeof(buf)) > 0 && contains(buf, "eth0      :     2      V3"));
    // The report of a change goes out two ticks after it and carries the
    // state of then: without the wait, the exclude filter and the leave
    // below would make one report, without the filter.
    long ts[2] = {0, 100 * 1000 * 1000};
    sys(NR_NANOSLEEP, (long)ts, 0);
    close(a);
    close(b);
    sys(NR_NANOSLEEP, (long)ts, 0);
    CHECK(!mcfilter_has("0xef010204"));
    return 0;
}

// Neighbour entries by routing netlink: added, refused, kept without
// override, deleted, and proxy entries.
int test_neighbour_requests()
{
    int fd = sock(AF_INET, SOCK_DGRAM, 0);
    ifreq r = req("eth0");
    CHECK(ioc(fd, 0x8933, &r) == 0);  // SIOCGIFINDEX
    int eth0 = *reinterpret_cast<int*>(&r.addr);
    close(fd);
    // ndmsg {family, pad, pad, ifindex, state, flags, type}, then NDA_DST
    // and NDA_LLADDR.
    struct neigh_msg {
        u8 family, pad1;
        u16 pad2;
        int ifindex;
        u16 state;
        u8 flags, type;
        u16 dst_len, dst_type;
        u32 dst;
        u16 ll_len, ll_type;
        u8 ll[8];
    };
    auto msg = [&](u32 dst, u8 last, u16 state, u8 flags = 0) {
        neigh_msg m = {AF_INET, 0, 0, eth0, state, flags, 1, 8, 1, dst, 10, 2, {2, 0, 0, 0, 0x33, last}};
        return m;
    };
    constexpr u16 NEW = 28, DEL = 29, CREATE = 0x400, EXCL = 0x200, PERMANENT = 0x80, STALE = 0x04;
    constexpr int ENOENT = 2, ENODEV = 19, EAFNOSUPPORT = 124;
    neigh_msg m = msg(ip(10, 0, 2, 77), 0x77, PERMANENT);
    CHECK(rtnl_request(NEW, CREATE, &m, sizeof(m)) == 0);
    CHECK(rtnl_request(NEW, CREATE | EXCL, &m, sizeof(m)) == -EEXIST);
    m = msg(ip(10, 0, 2, 78), 0x78, PERMANENT);
    CHECK(rtnl_request(NEW, 0, &m, sizeof(m)) == -ENOENT);
    // Without a destination, with a short address, on no device, for a
    // family without a table.
    CHECK(rtnl_request(NEW, CREATE, &m, 12) == -EINVAL);
    m.ll_len = 7;
    CHECK(rtnl_request(NEW, CREATE, &m, sizeof(m)) == -EINVAL);
    m = msg(ip(10, 0, 2, 78), 0x78, PERMANENT);
    m.ifindex = 99;
    CHECK(rtnl_request(NEW, CREATE, &m, sizeof(m)) == -ENODEV);
    m = msg(ip(10, 0, 2, 78), 0x78, PERMANENT);
    m.family = 10;
    CHECK(rtnl_request(NEW, CREATE, &m, sizeof(m)) == -EAFNOSUPPORT);
    // A second address without the replace flag does not override.
    m = msg(ip(10, 0, 2, 79), 0x79, STALE);
    CHECK(rtnl_request(NEW, CREATE, &m, sizeof(m)) == 0);
    m = msg(ip(10, 0, 2, 79), 0x7a, STALE);
    CHECK(rtnl_request(NEW, 0, &m, sizeof(m)) == 0);
    static char buf[4096];
    CHECK(utest::slurp("/proc/net/arp", buf, sizeof(buf)) > 0);
    CHECK(contains(buf, "10.0.2.77        0x1         0x6         02:00:00:00:33:77"));
    CHECK(contains(buf, "02:00:00:00:33:79") && !contains(buf, "02:00:00:00:33:7a"));
    // Deleted entries are failed until the collector takes them.
    m = msg(ip(10, 0, 2, 77), 0x77, 0);
    CHECK(rtnl_request(DEL, 0, &m, sizeof(m)) == 0);
    m = msg(ip(10, 0, 2, 80), 0x80, 0);
    CHECK(rtnl_request(DEL, 0, &m, sizeof(m)) == -ENOENT);
    CHECK(utest::slurp("/proc/net/arp", buf, sizeof(buf)) > 0);
    CHECK(!contains(buf, "10.0.2.77        0x1         0x6"));
    // Proxy entries, listed after the cached ones.
    m = msg(ip(10, 0, 2, 90), 0, 0, 0x08);
    CHECK(rtnl_request(NEW, CREATE, &m, sizeof(m)) == 0);
    m = msg(ip(10, 0, 2, 91), 0, 0, 0x08);
    CHECK(rtnl_request(NEW, CREATE, &m, sizeof(m)) == 0);
    int whole = utest::slurp("/proc/net/arp", buf, sizeof(buf));
    CHECK(whole > 0);
    const char* proxy = find(buf, "10.0.2.90        0x1         0xc         00:00:00:00:00:00     *        eth0\n");
    CHECK(proxy && contains(buf, "10.0.2.91        0x1         0xc") && proxy > find(buf, "02:00:00:00:33:79"));
    // Reads of a few bytes restart the walk at every record in turn.
    static char chunks[4096];
    int pf = utest::open("/proc/net/arp", utest::O_RDONLY);
    CHECK(pf >= 0);
    int got = 0;
    for (int n; (n = read(pf, chunks + got, 37)) > 0;)
        got += n;
    close(pf);
    CHECK(got == whole && memcmp(chunks, buf, whole) == 0);
    CHECK(rtnl_request(DEL, 0, &m, sizeof(m)) == 0);
    m = msg(ip(10, 0, 2, 90), 0, 0, 0x08);
    CHECK(rtnl_request(DEL, 0, &m, sizeof(m)) == 0);
    CHECK(rtnl_request(DEL, 0, &m, sizeof(m)) == -ENOENT);
    return 0;
}

// Drops the indentation of every line, which follows the trie's depth.
void unindent(char* buf)
{
    char* out = buf;
    bool line_start = true;
    for (char* p = buf; *p; p++) {
        if (line_start && *p == ' ')
            continue;
        line_start = *p == '\n';
        *out++ = *p;
    }
    *out = 0;
}

// What the stack shows in /proc/net after the traffic above.
int test_proc_files()
{
    static char buf[8192];
    CHECK(utest::slurp("/proc/net/arp", buf, sizeof(buf)) > 0);
    static const char arp_head[] = "IP address       HW type     Flags       HW address            Mask     Device\n";
    CHECK(!memcmp(buf, arp_head, sizeof(arp_head) - 1));
    CHECK(contains(buf, "10.0.2.2         0x1         0x2         52:55:0a:00:02:02     *        eth0"));
    CHECK(utest::slurp("/proc/net/route", buf, sizeof(buf)) > 0);
    CHECK(contains(buf, "eth0\t00000000\t0202000A\t0003\t"));
    CHECK(contains(buf, "eth0\t0002000A\t00000000\t0001\t"));
    CHECK(utest::slurp("/proc/net/fib_trie", buf, sizeof(buf)) > 0);
    // The main table is small enough to pin whole: one node where the
    // default route's key and the subnet's part at bit 4.
    CHECK(contains(buf, "Main:\n  +-- 0.0.0.0/4 1 0 0\n     |-- 0.0.0.0\n        /0 universe UNICAST\n"
                        "     |-- 10.0.2.0\n        /24 link UNICAST\n"));
    unindent(buf);
    CHECK(contains(buf, "Local:") && contains(buf, "|-- 10.0.2.15\n/32 host LOCAL\n"));
    CHECK(contains(buf, "|-- 127.0.0.0\n/32 link BROADCAST\n/8 host LOCAL\n"));
    CHECK(contains(buf, "|-- 10.0.2.255\n/32 link BROADCAST\n"));
    int u = sock(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa = sin(0, 0x1234);
    CHECK(sys(NR_BIND, u, (long)&sa, sizeof(sa)) == 0);
    int r = sock(AF_INET, SOCK_RAW, 99);
    CHECK(utest::slurp("/proc/net/udp", buf, sizeof(buf)) > 0);
    CHECK(contains(buf, "00000000:1234 00000000:0000 07"));
    // Every line, header and sockets alike, is padded to 128 bytes.
    for (const char* p = buf; *p;) {
        const char* e = p;
        while (*e && *e != '\n')
            e++;
        CHECK(*e == '\n' && e - p == 127);
        p = e + 1;
    }
    CHECK(utest::slurp("/proc/net/raw", buf, sizeof(buf)) > 0);
    CHECK(contains(buf, "00000000:0063 00000000:0000 07"));
    CHECK(utest::slurp("/proc/net/stat/arp_cache", buf, sizeof(buf)) > 0);
    CHECK(!memcmp(buf, "entries  allocs", 15));
    close(u);
    close(r);
    // The ARP ioctl finds the gateway's entry.
    int fd = sock(AF_INET, SOCK_DGRAM, 0);
    struct {
        sockaddr_in pa;
        u16 ha_family;
        u8 ha[14];
        int flags;
        sockaddr_in mask;
        char dev[16];
    } arpreq = {};
    arpreq.pa = sin(ip(10, 0, 2, 2), 0);
    memcpy(arpreq.dev, "eth0", 5);
    CHECK(ioc(fd, SIOCGARP, &arpreq) == 0);
    CHECK(arpreq.ha_family == 1 && arpreq.ha[0] == 0x52 && arpreq.ha[5] == 0x02 && (arpreq.flags & 2));
    arpreq.pa = sin(ip(10, 0, 2, 99), 0);
    CHECK(ioc(fd, SIOCGARP, &arpreq) == -6);
    close(fd);
    return 0;
}

// The counter files are pairs of lines, names then values, each line
// starting with its group.  Checks that every pair matches and finds one
// counter: the number of fields of the group's first pair, or -1.
struct counter_file {
    const char* text;
    // The fields of a line from after its "Group:" prefix.
    static int fields(const char* p, const char* end)
    {
        int n = 0;
        while (p < end) {
            while (p < end && *p == ' ')
                p++;
            if (p == end)
                break;
            n++;
            while (p < end && *p != ' ')
                p++;
        }
        return n;
    }
    static const char* eol(const char* p)
    {
        while (*p && *p != '\n')
            p++;
        return p;
    }
    // Every name line has a value line of the same group and width.
    bool pairs_match() const
    {
        for (const char* p = text; *p;) {
            const char* e1 = eol(p);
            if (!*e1)
                return false;
            const char* q = e1 + 1;
            const char* e2 = eol(q);
            const char* colon = p;
            while (colon < e1 && *colon != ':')
                colon++;
            int glen = (int)(colon - p);
            if (colon == e1 || memcmp(p, q, glen + 1) != 0)
                return false;
            if (fields(colon + 1, e1) != fields(q + glen + 1, e2))
                return false;
            p = *e2 ? e2 + 1 : e2;
        }
        return true;
    }
    // The value of `name` in the first pair of `group`; false if absent.
    bool value(const char* group, const char* name, long* out, int* width = nullptr) const
    {
        int glen = (int)strlen(group), nlen = (int)strlen(name);
        for (const char* p = text; *p;) {
            const char* e1 = eol(p);
            const char* q = *e1 ? e1 + 1 : e1;
            const char* e2 = eol(q);
            if (!memcmp(p, group, glen) && p[glen] == ':') {
                if (width)
                    *width = fields(p + glen + 1, e1);
                int col = 0;
                for (const char* n = p + glen + 1; n < e1; col++) {
                    while (n < e1 && *n == ' ')
                        n++;
                    const char* start = n;
                    while (n < e1 && *n != ' ')
                        n++;
                    if (n - start != nlen || memcmp(start, name, nlen))
                        continue;
                    const char* v = q + glen + 1;
                    for (int c = 0; c <= col; c++) {
                        while (v < e2 && *v == ' ')
                            v++;
                        if (c < col)
                            while (v < e2 && *v != ' ')
                                v++;
                    }
                    bool neg = *v == '-';
                    long r = 0;
                    for (v += neg; *v >= '0' && *v <= '9'; v++)
                        r = r * 10 + (*v - '0');
                    *out = neg ? -r : r;
                    return true;
                }
                return false;
            }
            p = *e2 ? e2 + 1 : e2;
        }
        return false;
    }
    long get(const char* group, const char* name) const
    {
        long v = -1000;
        value(group, name, &v);
        return v;
    }
};

// /proc/net/snmp and netstat after the pings and datagrams above: the
// groups in pairs of equal width, the fixed values, the ICMP types seen
// by their columns and in IcmpMsg, and the extended IP octet counters.
int test_counter_files()
{
    static char buf[8192];
    CHECK(utest::slurp("/proc/net/snmp", buf, sizeof(buf)) > 0);
    const counter_file snmp{buf};
    CHECK(snmp.pairs_match());
    static const char ip_head[] = "Ip: Forwarding DefaultTTL InReceives InHdrErrors InAddrErrors ForwDatagrams ";
    CHECK(!memcmp(buf, ip_head, sizeof(ip_head) - 1));
    CHECK(snmp.get("Ip", "Forwarding") == 2 && snmp.get("Ip", "DefaultTTL") == 64);
    CHECK(snmp.get("Ip", "InReceives") > 0 && snmp.get("Ip", "OutRequests") > 0);
    CHECK(snmp.get("Icmp", "InEchoReps") >= 3 && snmp.get("Icmp", "OutEchos") >= 3);
    CHECK(snmp.get("IcmpMsg", "InType0") >= 3 && snmp.get("IcmpMsg", "OutType8") >= 3);
    CHECK(snmp.get("Icmp", "InMsgs") >= snmp.get("Icmp", "InEchoReps"));
    CHECK(snmp.get("Tcp", "RtoAlgorithm") == 1 && snmp.get("Tcp", "RtoMin") == 200);
    CHECK(snmp.get("Tcp", "RtoMax") == 120000 && snmp.get("Tcp", "MaxConn") == -1);
    int width = 0;
    long v;
    CHECK(snmp.value("Udp", "InDatagrams", &v, &width) && v > 0 && width == 6);
    CHECK(snmp.value("UdpLite", "InDatagrams", &v, &width) && v > 0 && width == 6);
    CHECK(snmp.value("Tcp", "OutRsts", &v, &width) && width == 14);

    CHECK(utest::slurp("/proc/net/netstat", buf, sizeof(buf)) > 0);
    const counter_file netstat{buf};
    CHECK(netstat.pairs_match());
    CHECK(netstat.value("TcpExt", "TCPFastOpenCookieReqd", &v, &width) && width == 91);
    CHECK(netstat.get("TcpExt", "ArpFilter") == 0);
    CHECK(netstat.get("IpExt", "InOctets") > 0 && netstat.get("IpExt", "OutOctets") > 0);
    CHECK(netstat.value("IpExt", "OutBcastOctets", &v, &width) && width == 12);
    return 0;
}

// UDP-Lite: a receiver that asks for a minimum checksum coverage gets
// only datagrams covered that far; 0 asks for full coverage.
int test_udplite_coverage()
{
    constexpr int IPPROTO_UDPLITE = 136, SEND_CSCOV = 10, RECV_CSCOV = 11;
    static const struct {
        int send_cov;  // -1: not set, full coverage
        int recv_cov;
        bool delivered;
    } cases[] = {
        {-1, 20, true}, {40, 20, true}, {20, 20, true}, {12, 20, false}, {12, 0, false}, {-1, 0, true}, {12, -1, true},
    };
    sockaddr_in sa = sin(ip(127, 0, 0, 1), 5400);
    for (auto& c : cases) {
        int rx = sock(AF_INET, SOCK_DGRAM, IPPROTO_UDPLITE);
        int tx = sock(AF_INET, SOCK_DGRAM, IPPROTO_UDPLITE);
        CHECK(rx >= 0 && tx >= 0 && sys(NR_BIND, rx, (long)&sa, sizeof(sa)) == 0);
        if (c.recv_cov >= 0)
            CHECK(sockopt_int(rx, IPPROTO_UDPLITE, RECV_CSCOV, c.recv_cov) == 0);
        if (c.send_cov >= 0)
            CHECK(sockopt_int(tx, IPPROTO_UDPLITE, SEND_CSCOV, c.send_cov) == 0);
        static u8 buf[100];
        CHECK(sys(NR_SENDTO, tx, (long)buf, sizeof(buf), 0, (long)&sa, sizeof(sa)) == (int)sizeof(buf));
        long ts[2] = {0, 20 * 1000 * 1000};
        sys(NR_NANOSLEEP, (long)ts, 0);
        int n = sys(NR_RECVFROM, rx, (long)buf, sizeof(buf), MSG_DONTWAIT, 0, 0);
        CHECK(c.delivered ? n == (int)sizeof(buf) : n == -EAGAIN);
        close(rx);
        close(tx);
    }
    return 0;
}

u16 csum_fold_words(const u8* p, int len, unsigned long sum)
{
    for (int i = 0; i + 1 < len; i += 2)
        sum += (u16)(p[i] << 8 | p[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return (u16)~sum;
}

// A TCP reset answers a segment that carried a record-route option with
// the option echoed.
int test_reset_echoes_options()
{
    constexpr int IPPROTO_TCP = 6, IP_OPTIONS = 4;
    int raw = sock(AF_INET, SOCK_RAW, IPPROTO_TCP);
    CHECK(raw >= 0);
    const u8 rr[12] = {1, 7, 11, 4};
    CHECK(sys(NR_SETSOCKOPT, raw, SOL_IP, IP_OPTIONS, (long)rr, sizeof(rr)) == 0);
    u8 syn[20] = {};
    syn[0] = 4444 >> 8, syn[1] = 4444 & 0xff;
    syn[2] = 5999 >> 8, syn[3] = 5999 & 0xff;
    syn[7] = 1;
    syn[12] = 5 << 4;
    syn[13] = 0x02;
    syn[14] = 0x10;
    // Pseudo-header of 127.0.0.1 to itself, protocol 6, length 20.
    u16 sum = csum_fold_words(syn, sizeof(syn), 0x7f00 + 0x0001 + 0x7f00 + 0x0001 + 6 + 20);
    syn[16] = sum >> 8, syn[17] = sum & 0xff;
    sockaddr_in to = sin(ip(127, 0, 0, 1), 0);
    CHECK(sys(NR_SENDTO, raw, (long)syn, sizeof(syn), 0, (long)&to, sizeof(to)) == (int)sizeof(syn));
    long ts[2] = {0, 50 * 1000 * 1000};
    sys(NR_NANOSLEEP, (long)ts, 0);
    bool seen = false;
    static u8 pkt[200];
    int n;
    while ((n = sys(NR_RECVFROM, raw, (long)pkt, sizeof(pkt), MSG_DONTWAIT, 0, 0)) > 0) {
        int ihl = (pkt[0] & 15) * 4;
        const u8* th = pkt + ihl;
        if (n < ihl + 20 || !(th[13] & 0x04) || (th[0] << 8 | th[1]) != 5999)
            continue;
        seen = true;
        bool has_rr = false;
        for (int i = 20; i < ihl; i++)
            has_rr |= pkt[i] == 7;
        CHECK(ihl > 20 && has_rr);
        CHECK(csum_fold_words(pkt, ihl, 0) == 0);
    }
    CHECK(seen);
    close(raw);
    return 0;
}

// Writes a sysctl file; the write's result.
int write_sysctl(const char* path, const char* text)
{
    int fd = utest::open(path, utest::O_WRONLY);
    if (fd < 0)
        return fd;
    int n = sys(nr::write, fd, (long)text, strlen(text));
    close(fd);
    return n;
}

// The IPv4 and TCP settings: bounds that refuse a write and keep the old
// value, seconds shown for values kept in ticks, and the three-number
// memory entries (a write that fails part-way changes none of them).
int test_ipv4_sysctls()
{
    constexpr int EINVAL = 22;
    struct step {
        const char* name;
        const char* write;  // null: only read
        int result;         // the write's result
        const char* shown;  // what a read gives afterwards
    } const steps[] = {
        {"ip_default_ttl", "0", -EINVAL, "64\n"},
        {"ip_default_ttl", "255", 3, "255\n"},
        {"ip_default_ttl", "64", 2, "64\n"},
        {"tcp_keepalive_time", nullptr, 0, "7200\n"},
        {"tcp_fin_timeout", nullptr, 0, "60\n"},
        {"tcp_retries1", "-5", 2, "-5\n"},
        {"tcp_retries1", "256", -EINVAL, "-5\n"},
        {"tcp_retries1", "3", 1, "3\n"},
        {"tcp_adv_win_scale", "-32", -EINVAL, "1\n"},
        {"tcp_early_retrans", "3", -EINVAL, "2\n"},
        {"ip_local_port_range", "40000 30000", -EINVAL, "32768\t61000\n"},
        {"ip_local_port_range", "0 100", -EINVAL, "32768\t61000\n"},
        {"udp_rmem_min", "0", -EINVAL, "4096\n"},
        {"tcp_mem", "1 2 3", 5, "1\t2\t3\n"},
        {"tcp_mem", "4 5 x", -EINVAL, "1\t2\t3\n"},
    };
    char saved_mem[64] = {};
    CHECK(utest::slurp("/proc/sys/net/ipv4/tcp_mem", saved_mem, sizeof(saved_mem)) > 0);
    for (const step& st : steps) {
        char path[96];
        snprintf(path, sizeof path, "/proc/sys/net/ipv4/%s", st.name);
        if (st.write && write_sysctl(path, st.write) != st.result) {
            printf("  %s <- \"%s\": %d\n", st.name, st.write, write_sysctl(path, st.write));
            return 1;
        }
        char buf[64] = {};
        CHECK(utest::slurp(path, buf, sizeof(buf)) > 0);
        if (strcmp(buf, st.shown)) {
            printf("  %s shows \"%s\"\n", st.name, buf);
            return 1;
        }
    }
    CHECK(write_sysctl("/proc/sys/net/ipv4/tcp_mem", saved_mem) == (int)strlen(saved_mem));
    // Three pages counts for each memory entry, the lowest the smallest.
    const char* const mem_entries[] = {"tcp_mem", "udp_mem"};
    for (const char* name : mem_entries) {
        char path[64];
        snprintf(path, sizeof path, "/proc/sys/net/ipv4/%s", name);
        char buf[64] = {};
        CHECK(utest::slurp(path, buf, sizeof(buf)) > 0);
        long v[3] = {};
        const char* p = buf;
        for (long& x : v) {
            while (*p == '\t' || *p == ' ')
                p++;
            CHECK(*p >= '0' && *p <= '9');
            while (*p >= '0' && *p <= '9')
                x = x * 10 + (*p++ - '0');
        }
        CHECK(*p == '\n' && v[0] > 0 && v[0] < v[1] && v[1] < v[2]);
    }
    return 0;
}

// The netfilter logger listing and sysctls with no logger registered:
// every family shows NONE, "NONE" unbinds, an unknown name is refused.
int test_netfilter_files()
{
    constexpr int ENOENT = 2;
    char buf[512] = {};
    CHECK(utest::slurp("/proc/net/netfilter/nf_log", buf, sizeof(buf)) > 0);
    char want[512] = {};
    int used = 0;
    for (int pf = 0; pf < 13; pf++)
        used += snprintf(want + used, sizeof(want) - used, "%2d NONE ()\n", pf);
    CHECK(!strcmp(buf, want));
    CHECK(utest::slurp("/proc/sys/net/netfilter/nf_log/2", buf, sizeof(buf)) > 0 && !strcmp(buf, "NONE\n"));
    CHECK(write_sysctl("/proc/sys/net/netfilter/nf_log/2", "NONE") == 4);
    CHECK(write_sysctl("/proc/sys/net/netfilter/nf_log/12", "nolog") == -ENOENT);
    return 0;
}

// ICMP datagram sockets: closed to everyone by default, then open to the
// group range; an unprivileged process pings the gateway with the
// socket's own identifier, and bad requests are refused.
int test_ping_socket()
{
    constexpr int EACCES = 13, EPERM = 1, NR_SETUID = 4023, NR_SETGID = 4046, NR_SETGROUPS = 4081,
                  NR_GETSOCKNAME_ = 4172, NR_SETSOCKOPT_ = 4181, SO_REUSEADDR = 4;
    static char buf[4096];
    CHECK(sock(AF_INET, SOCK_DGRAM, IPPROTO_ICMP) == -EACCES);
    CHECK(utest::slurp("/proc/sys/net/ipv4/ping_group_range", buf, sizeof(buf)) > 0 && !strcmp(buf, "1\t0\n"));
    // A pair that makes no range leaves nobody allowed.
    CHECK(write_sysctl("/proc/sys/net/ipv4/ping_group_range", "100 50") == 6);
    CHECK(utest::slurp("/proc/sys/net/ipv4/ping_group_range", buf, sizeof(buf)) > 0 && !strcmp(buf, "1\t0\n"));
    CHECK(write_sysctl("/proc/sys/net/ipv4/ping_group_range", "1000 1000") == 9);

    int pid = fork();
    if (pid == 0) {
        u32 none = 0;
        if (sys(NR_SETGROUPS, 0, (long)&none) || sys(NR_SETGID, 1000) || sys(NR_SETUID, 1000))
            sys(nr::exit, 10);
        if (sock(AF_INET, SOCK_RAW, IPPROTO_ICMP) != -EPERM)
            sys(nr::exit, 11);
        int fd = sock(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
        if (fd < 0 || set_timeout(fd, 3000))
            sys(nr::exit, 12);
        sockaddr_in gw = sin(ip(10, 0, 2, 2), 0);
        u8 pkt[40] = {8, 0, 0, 0, 0x44, 0x44, 0, 1};
        for (int i = 8; i < 40; i++)
            pkt[i] = (u8)(i * 3);
        // Too short, not an echo request, out-of-band: refused.
        if (sys(NR_SENDTO, fd, (long)pkt, 7, 0, (long)&gw, sizeof(gw)) != -EINVAL)
            sys(nr::exit, 13);
        u8 ts[20] = {13};
        if (sys(NR_SENDTO, fd, (long)ts, sizeof(ts), 0, (long)&gw, sizeof(gw)) != -EINVAL)
            sys(nr::exit, 14);
        if (sys(NR_SENDTO, fd, (long)pkt, sizeof(pkt), 1, (long)&gw, sizeof(gw)) != -122)
            sys(nr::exit, 15);
        if (sys(NR_SENDTO, fd, (long)pkt, sizeof(pkt), 0, (long)&gw, sizeof(gw)) != sizeof(pkt))
            sys(nr::exit, 16);
        sockaddr_in self = {};
        int slen = sizeof(self);
        if (sys(NR_GETSOCKNAME_, fd, (long)&self, (long)&slen) || !self.port)
            sys(nr::exit, 17);
        u8 reply[64];
        sockaddr_in from = {};
        int alen = sizeof(from);
        int n = sys(NR_RECVFROM, fd, (long)reply, sizeof(reply), 0, (long)&from, (long)&alen);
        // The reply starts at its ICMP header and carries the socket's
        // identifier, the caller's sequence and the payload.
        if (n != sizeof(pkt) || from.addr != ip(10, 0, 2, 2) || reply[0] != 0 ||
            *reinterpret_cast<u16*>(reply + 4) != self.port || reply[7] != 1 || memcmp(reply + 8, pkt + 8, 32) ||
            csum(reply, n))
            sys(nr::exit, 18);
        // The socket is listed with its identifier in /proc/net/icmp.
        static char list[2048];
        char row[16];
        const char hex[] = "0123456789ABCDEF";
        u16 id = be16(self.port);
        row[0] = ':';
        for (int i = 0; i < 4; i++)
            row[1 + i] = hex[(id >> (12 - 4 * i)) & 15];
        row[5] = ' ';
        row[6] = 0;
        if (utest::slurp("/proc/net/icmp", list, sizeof(list)) <= 0 || !contains(list, row))
            sys(nr::exit, 19);
        // Two sockets share an identifier while both allow reuse; once one
        // stops allowing it, a further bind of that identifier fails.
        int a = sock(AF_INET, SOCK_DGRAM, IPPROTO_ICMP), b = sock(AF_INET, SOCK_DGRAM, IPPROTO_ICMP),
            c = sock(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
        sockaddr_in fixed = sin(0, 0x2222);
        int off = 0;
        if (sys(NR_BIND, a, (long)&fixed, sizeof(fixed)) || sys(NR_BIND, b, (long)&fixed, sizeof(fixed)) ||
            sys(NR_SETSOCKOPT_, b, SOL_SOCKET, SO_REUSEADDR, (long)&off, sizeof(off)) ||
            sys(NR_BIND, c, (long)&fixed, sizeof(fixed)) != -EADDRINUSE)
            sys(nr::exit, 20);
        sys(nr::exit, 0);
    }
    int status = 0;
    CHECK(pid > 0 && waitpid(pid, &status, 0) == pid);
    CHECK(status == 0);
    CHECK(write_sysctl("/proc/sys/net/ipv4/ping_group_range", "1 0") == 3);
    return 0;
}

// The "Slab:" figure of /proc/meminfo in kB.
long slab_kb()
{
    static char info[2048];
    if (utest::slurp("/proc/meminfo", info, sizeof(info)) <= 0)
        return -1;
    const char* p = info;
    while (*p && memcmp(p, "Slab:", 5))
        p++;
    long kb = 0;
    for (p += 5; *p == ' ' || (*p >= '0' && *p <= '9'); p++)
        if (*p != ' ')
            kb = kb * 10 + (*p - '0');
    return kb;
}

// IP options that one control message of a send gives are freed again when
// a later control message of the same call is refused.
int test_refused_control_frees_options()
{
    constexpr int IP_RETOPTS = 7, ROUNDS = 4000;
    const struct {
        int type, proto;
    } kinds[] = {{SOCK_DGRAM, 0}, {SOCK_RAW, IPPROTO_UDP}};
    alignas(4) u8 control[32] = {};
    const u32 first[3] = {16, SOL_IP, IP_RETOPTS}, second[3] = {16, SOL_IP, 99};
    memcpy(control, first, 12);
    control[12] = control[13] = control[14] = 1;  // three no-ops and the end
    memcpy(control + 16, second, 12);
    u8 data[8] = {};
    sockaddr_in to = sin(ip(127, 0, 0, 1), 9);
    iovec iov = {data, sizeof(data)};
    msghdr m = {&to, sizeof(to), &iov, 1, control, sizeof(control), 0};
    long before = slab_kb();
    for (const auto& k : kinds) {
        int fd = sock(AF_INET, k.type, k.proto);
        CHECK(fd >= 0);
        for (int i = 0; i < ROUNDS; i++)
            CHECK(sys(NR_SENDMSG, fd, (long)&m, 0) == -EINVAL);
        close(fd);
    }
    long grown = slab_kb() - before;
    if (grown > 100) {
        printf("    slab grew by %ld kB\n", grown);
        return 1;
    }
    return 0;
}

constexpr utest::test_case cases[] = {
    {"configure", test_configure},
    {"ping gateway", test_ping_gateway},
    {"ping socket", test_ping_socket},
    {"ipv4 sysctls", test_ipv4_sysctls},
    {"netfilter files", test_netfilter_files},
    {"udp loopback", test_udp_loopback},
    {"udp port reuse", test_udp_port_reuse},
    {"udp port range", test_udp_port_range},
    {"udp crowded port", test_udp_crowded_port},
    {"udp sendfile", test_udp_sendfile},
    {"udplite coverage", test_udplite_coverage},
    {"reset echoes options", test_reset_echoes_options},
    {"error queue", test_error_queue},
    {"option forms", test_option_forms},
    {"broadcast echo", test_broadcast_echo},
    {"stream options", test_stream_options},
    {"address lifetimes and promotion", test_address_lifetimes_and_promotion},
    {"options and groups", test_options_and_groups},
    {"source filters", test_source_filters},
    {"proc files", test_proc_files},
    {"counter files", test_counter_files},
    {"neighbour requests", test_neighbour_requests},
    {"refused control frees options", test_refused_control_frees_options},
    // Last: its reports would use up the retransmissions that the frame
    // record checks for the source filters above.
    {"many multicast receivers", test_many_mcast_receivers},
};

}  // namespace

int main(int, char**, char**)
{
    sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    return utest::run_cases("inet", cases);
}
