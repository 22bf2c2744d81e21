// Sockets seen from user space before any network device exists: the
// socket calls and the socketcall multiplexer, socket-level options,
// netlink addressing, delivery and options, routing netlink requests and
// dumps, the classic packet filter and the /proc/net files.
#include "../rt/utest.h"

namespace {

using utest::close;

constexpr long NR_SOCKETCALL = 4102, NR_BIND = 4169, NR_CONNECT = 4170, NR_GETSOCKNAME = 4172,
               NR_GETSOCKOPT = 4173, NR_RECVFROM = 4176, NR_RECVMSG = 4177, NR_SENDMSG = 4179, NR_SENDTO = 4180,
               NR_SETSOCKOPT = 4181, NR_SOCKET = 4183, NR_SENDMMSG = 4343;
constexpr int EPERM = 1, ENOENT = 2, ENOMEM = 12, EBADF = 9, EAGAIN = 11, EFAULT = 14, EINVAL = 22, ENOTSOCK = 95,
              EMSGSIZE = 97, ENOPROTOOPT = 99, EPROTONOSUPPORT = 120, ESOCKTNOSUPPORT = 121, EOPNOTSUPP = 122,
              EAFNOSUPPORT = 124, EADDRINUSE = 125, ECONNREFUSED = 146, EDOM = 33, ENODEV = 19;
constexpr int AF_NETLINK = 16, SOCK_DGRAM = 1, SOCK_STREAM = 2, SOCK_RAW = 3;
constexpr int SOL_SOCKET = 0xffff, SOL_NETLINK = 270;
constexpr int SO_SNDBUF = 0x1001, SO_RCVBUF = 0x1002, SO_RCVLOWAT = 0x1004, SO_SNDTIMEO = 0x1005, SO_ERROR = 0x1007,
              SO_TYPE = 0x1008, SO_PROTOCOL = 0x1028, SO_DOMAIN = 0x1029, SO_LINGER = 0x80,
              SO_ATTACH_FILTER = 26, SO_DETACH_FILTER = 27, SO_LOCK_FILTER = 44, SO_PASSCRED = 17;
constexpr int NETLINK_ADD_MEMBERSHIP = 1, NETLINK_PKTINFO = 3;
constexpr int MSG_DONTWAIT = 0x40, MSG_TRUNC = 0x20, MSG_CTRUNC = 0x8;
constexpr int NETLINK_ROUTE = 0, NETLINK_USERSOCK = 2;
constexpr int NLM_F_REQUEST = 1, NLM_F_MULTI = 2, NLM_F_ACK = 4, NLM_F_DUMP = 0x300;
constexpr int NLMSG_ERROR = 2, NLMSG_DONE = 3, RTM_NEWLINK = 16, RTM_GETLINK = 18, RTM_SETLINK = 19;

struct sockaddr_nl {
    unsigned short nl_family, nl_pad;
    u32 nl_pid, nl_groups;
};
struct nlmsghdr {
    u32 len;
    unsigned short type, flags;
    u32 seq, pid;
};
struct iovec {
    void* base;
    size_t len;
};
struct msghdr {
    void* name;
    int namelen;
    iovec* iov;
    size_t iovlen;
    void* control;
    size_t controllen;
    unsigned int flags;
};
struct cmsghdr {
    size_t len;
    int level, type;
};
struct sock_filter {
    unsigned short code;
    unsigned char jt, jf;
    u32 k;
};
struct sock_fprog {
    unsigned short len;
    sock_filter* filter;
};
struct timeval {
    long sec, usec;
};

int sock(int family, int type, int proto) { return sys(NR_SOCKET, family, type, proto); }
int bind_nl(int fd, u32 pid, u32 groups)
{
    sockaddr_nl a = {AF_NETLINK, 0, pid, groups};
    return sys(NR_BIND, fd, (long)&a, sizeof(a));
}
u32 nl_pid_of(int fd)
{
    sockaddr_nl a = {};
    int len = sizeof(a);
    return sys(NR_GETSOCKNAME, fd, (long)&a, (long)&len) == 0 ? a.nl_pid : 0;
}
int setopt(int fd, int level, int name, const void* val, int len)
{
    return sys(NR_SETSOCKOPT, fd, level, name, (long)val, len);
}
int setint(int fd, int level, int name, int v) { return setopt(fd, level, name, &v, sizeof(v)); }
int getopt(int fd, int level, int name, void* val, int* len)
{
    return sys(NR_GETSOCKOPT, fd, level, name, (long)val, (long)len);
}
int getint(int fd, int level, int name)
{
    int v = -1, len = sizeof(v);
    int err = getopt(fd, level, name, &v, &len);
    return err ? err : v;
}
int sendto_nl(int fd, const void* buf, int len, u32 pid, u32 groups, int flags = 0)
{
    sockaddr_nl a = {AF_NETLINK, 0, pid, groups};
    return sys(NR_SENDTO, fd, (long)buf, len, flags, (long)&a, sizeof(a));
}
int recvfrom_nl(int fd, void* buf, int len, sockaddr_nl* from, int flags = MSG_DONTWAIT)
{
    int alen = sizeof(*from);
    return sys(NR_RECVFROM, fd, (long)buf, len, flags, (long)from, (long)&alen);
}

// Sends one request to the routing kernel socket and reads the first
// reply into buf.
int rtnl_request(int fd, unsigned short type, unsigned short flags, const void* payload, int plen, char* buf, int size)
{
    char req[256];
    auto* h = reinterpret_cast<nlmsghdr*>(req);
    h->len = 16 + plen;
    h->type = type;
    h->flags = flags;
    h->seq = 77;
    h->pid = 0;
    memcpy(req + 16, payload, plen);
    int err = sendto_nl(fd, req, h->len, 0, 0);
    if (err < 0)
        return err;
    sockaddr_nl from;
    return recvfrom_nl(fd, buf, size, &from);
}

int ack_error(const char* buf) { return *reinterpret_cast<const int*>(buf + 16); }

int test_socket_calls()
{
    CHECK(sock(AF_NETLINK, SOCK_DGRAM | 0x100, 0) == -EINVAL);
    CHECK(sock(41, SOCK_DGRAM, 0) == -EAFNOSUPPORT);
    CHECK(sock(AF_NETLINK, 11, 0) == -EINVAL);
    CHECK(sock(AF_NETLINK, SOCK_STREAM, 0) == -ESOCKTNOSUPPORT);
    CHECK(sock(AF_NETLINK, SOCK_DGRAM, 5) == -EPROTONOSUPPORT);
    CHECK(sock(AF_NETLINK, SOCK_DGRAM, 32) == -EPROTONOSUPPORT);
    // Bluetooth's RFCOMM, BNEP and CMTP are not built (their module
    // requests find no helper), nor is the HCI logging channel.
    CHECK(sock(31, SOCK_STREAM, 3) == -EPROTONOSUPPORT && sock(31, SOCK_RAW, 4) == -EPROTONOSUPPORT &&
          sock(31, SOCK_RAW, 5) == -EPROTONOSUPPORT);
    int hci = sock(31, SOCK_RAW, 1);
    const unsigned short logging[3] = {31, 0xffff, 4};  // family, no device, channel
    CHECK(hci >= 0 && sys(NR_BIND, hci, (long)logging, sizeof(logging)) == -EINVAL);
    close(hci);
    CHECK(sys(NR_BIND, 99, 0, 0) == -EBADF);
    CHECK(sys(NR_BIND, 0, 0, 0) == -ENOTSOCK);

    int fd = sock(AF_NETLINK, SOCK_RAW | 0x80 | 0x80000, NETLINK_ROUTE);
    CHECK(fd >= 0);
    // The multiplexer reaches the same calls; its argument block is read
    // from user memory.
    unsigned long args[6] = {AF_NETLINK, SOCK_DGRAM, NETLINK_USERSOCK};
    int fd2 = sys(NR_SOCKETCALL, 1, (long)args);
    CHECK(fd2 >= 0);
    sockaddr_nl a = {AF_NETLINK, 0, 0, 0};
    unsigned long bargs[3] = {(unsigned long)fd2, (unsigned long)&a, sizeof(a)};
    CHECK(sys(NR_SOCKETCALL, 2, (long)bargs) == 0);
    CHECK(nl_pid_of(fd2) == (u32)getpid());
    CHECK(sys(NR_SOCKETCALL, 0, (long)args) == -EINVAL);
    CHECK(sys(NR_SOCKETCALL, 21, (long)args) == -EINVAL);
    CHECK(sys(NR_SOCKETCALL, 1, 16) == -EFAULT);

    // An address longer than the kernel's buffer is refused.
    char big[200] = {};
    CHECK(sys(NR_BIND, fd, (long)big, 129) == -EINVAL);
    // A 4-byte address buffer gets 4 bytes and the full length.
    sockaddr_nl small = {};
    int alen = 4;
    CHECK(sys(NR_GETSOCKNAME, fd2, (long)&small, (long)&alen) == 0);
    CHECK(alen == 12 && small.nl_family == AF_NETLINK && small.nl_pid == 0);

    // More than 1024 vector entries are refused.
    static iovec iov[1025];
    msghdr m = {nullptr, 0, iov, 1025, nullptr, 0, 0};
    CHECK(sys(NR_SENDMSG, fd2, (long)&m, 0) == -EMSGSIZE);
    close(fd);
    close(fd2);
    return 0;
}

int test_socket_options()
{
    int fd = sock(AF_NETLINK, SOCK_DGRAM, NETLINK_USERSOCK);
    CHECK(fd >= 0);
    struct {
        int set, get;
    } sndbuf[] = {{1, 2048}, {1000, 2048}, {100000, 200000}, {10000000, 327680}};
    for (auto& c : sndbuf) {
        CHECK(setint(fd, SOL_SOCKET, SO_SNDBUF, c.set) == 0);
        CHECK(getint(fd, SOL_SOCKET, SO_SNDBUF) == c.get);
    }
    CHECK(setint(fd, SOL_SOCKET, SO_RCVBUF, 1000) == 0);
    CHECK(getint(fd, SOL_SOCKET, SO_RCVBUF) == 2232);
    CHECK(setint(fd, SOL_SOCKET, SO_RCVLOWAT, 0) == 0 && getint(fd, SOL_SOCKET, SO_RCVLOWAT) == 1);
    CHECK(setint(fd, SOL_SOCKET, SO_RCVLOWAT, -5) == 0 && getint(fd, SOL_SOCKET, SO_RCVLOWAT) == 0x7fffffff);
    CHECK(getint(fd, SOL_SOCKET, SO_TYPE) == SOCK_DGRAM);
    CHECK(getint(fd, SOL_SOCKET, SO_DOMAIN) == AF_NETLINK);
    CHECK(getint(fd, SOL_SOCKET, SO_PROTOCOL) == NETLINK_USERSOCK);
    CHECK(getint(fd, SOL_SOCKET, SO_ERROR) == 0);
    CHECK(setint(fd, SOL_SOCKET, SO_TYPE, 1) == -ENOPROTOOPT);
    CHECK(setint(fd, SOL_SOCKET, 0x7777, 1) == -ENOPROTOOPT);

    timeval tv = {1, 1};
    CHECK(setopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) == 0);
    timeval back = {};
    int len = sizeof(back);
    CHECK(getopt(fd, SOL_SOCKET, SO_SNDTIMEO, &back, &len) == 0 && back.sec == 1 && back.usec == 1000);
    tv = {0, 1000000};
    CHECK(setopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) == -EDOM);
    CHECK(setopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, 4) == -EINVAL);

    int linger[2] = {1, 2147483};
    CHECK(setopt(fd, SOL_SOCKET, SO_LINGER, linger, sizeof(linger)) == 0);
    len = sizeof(linger);
    CHECK(getopt(fd, SOL_SOCKET, SO_LINGER, linger, &len) == 0 && linger[0] == 1 && len == 8);

    // Bad lengths and pointers.
    int v = 1;
    CHECK(setopt(fd, SOL_SOCKET, SO_SNDBUF, &v, 2) == -EINVAL);
    CHECK(setopt(fd, SOL_SOCKET, SO_SNDBUF, (void*)16, 4) == -EFAULT);
    CHECK(sys(NR_SETSOCKOPT, fd, SOL_SOCKET, SO_SNDBUF, (long)&v, -1) == -EINVAL);
    len = -1;
    CHECK(getopt(fd, SOL_SOCKET, SO_SNDBUF, &v, &len) == -EINVAL);
    CHECK(getopt(fd, SOL_SOCKET, SO_SNDBUF, &v, (int*)16) == -EFAULT);
    len = 2;
    v = 0;
    CHECK(getopt(fd, SOL_SOCKET, SO_TYPE, &v, &len) == 0 && len == 2 && v == SOCK_DGRAM);

    // Netlink's own level.
    len = 2;
    CHECK(getopt(fd, SOL_NETLINK, NETLINK_PKTINFO, &v, &len) == -EINVAL);
    int val8[2] = {-1, -1};
    len = 8;
    CHECK(getopt(fd, SOL_NETLINK, NETLINK_PKTINFO, val8, &len) == 0 && len == 4 && val8[0] == 0);
    CHECK(setint(fd, SOL_NETLINK, NETLINK_PKTINFO, 1) == 0 && getint(fd, SOL_NETLINK, NETLINK_PKTINFO) == 1);
    CHECK(setint(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, 0) == -EINVAL);
    CHECK(setint(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, 33) == -EINVAL);
    CHECK(setint(fd, SOL_NETLINK, 1000, 1) == -ENOPROTOOPT);
    CHECK(setint(fd, 1, NETLINK_PKTINFO, 1) == -ENOPROTOOPT);
    close(fd);
    return 0;
}

int test_netlink_addressing()
{
    int a = sock(AF_NETLINK, SOCK_DGRAM, NETLINK_USERSOCK);
    int b = sock(AF_NETLINK, SOCK_DGRAM, NETLINK_USERSOCK);
    int c = sock(AF_NETLINK, SOCK_DGRAM, NETLINK_USERSOCK);
    int r = sock(AF_NETLINK, SOCK_DGRAM, NETLINK_ROUTE);
    CHECK(a >= 0 && b >= 0 && c >= 0 && r >= 0);

    // Automatic ids: the process id first, then -4097, -4098.
    CHECK(bind_nl(a, 0, 0) == 0 && nl_pid_of(a) == (u32)getpid());
    CHECK(bind_nl(b, 0, 0) == 0 && nl_pid_of(b) == (u32)-4097);
    CHECK(bind_nl(c, 0, 0) == 0 && nl_pid_of(c) == (u32)-4098);
    // Port ids are unique per protocol only.
    int d = sock(AF_NETLINK, SOCK_DGRAM, NETLINK_USERSOCK);
    CHECK(bind_nl(d, getpid(), 0) == -EADDRINUSE);
    CHECK(bind_nl(r, getpid(), 0) == 0);
    CHECK(bind_nl(a, getpid(), 0) == 0);
    CHECK(bind_nl(a, 1234, 0) == -EINVAL);
    sockaddr_nl bad = {2, 0, 0, 0};
    CHECK(sys(NR_BIND, d, (long)&bad, sizeof(bad)) == -EINVAL);
    CHECK(sys(NR_BIND, d, (long)&bad, 8) == -EINVAL);
    close(d);

    // Unicast with the sender's address; truncation.
    const char text[40] = "forty bytes of message for socket b....";
    CHECK(sendto_nl(a, text, 40, (u32)-4097, 0) == 40);
    char buf[64];
    sockaddr_nl from = {};
    CHECK(recvfrom_nl(b, buf, 10, &from, MSG_DONTWAIT | MSG_TRUNC) == 40);
    CHECK(from.nl_pid == (u32)getpid() && from.nl_groups == 0 && memcmp(buf, text, 10) == 0);
    CHECK(recvfrom_nl(b, buf, sizeof(buf), &from) == -EAGAIN);
    CHECK(sendto_nl(a, text, 4, 999999, 0) == -ECONNREFUSED);

    // A send of the buffer limit less 32 passes; one byte more does not.
    CHECK(setint(a, SOL_SOCKET, SO_SNDBUF, 1100) == 0);
    static char large[4096];
    CHECK(sendto_nl(a, large, 2200 - 32 + 1, (u32)-4097, 0) == -EMSGSIZE);
    CHECK(sendto_nl(a, large, 2200 - 32, (u32)-4097, 0) == 2200 - 32);
    CHECK(recvfrom_nl(b, large, sizeof(large), &from) == 2200 - 32);

    // A connected socket takes messages from its peer only.
    sockaddr_nl peer = {AF_NETLINK, 0, (u32)-4098, 0};
    CHECK(sys(NR_CONNECT, b, (long)&peer, sizeof(peer)) == 0);
    CHECK(sendto_nl(a, text, 4, (u32)-4097, 0) == -ECONNREFUSED);
    CHECK(sendto_nl(c, text, 4, (u32)-4097, 0) == 4);
    CHECK(recvfrom_nl(b, buf, sizeof(buf), &from) == 4 && from.nl_pid == (u32)-4098);
    sockaddr_nl unspec = {0, 0, 0, 0};
    CHECK(sys(NR_CONNECT, b, (long)&unspec, 2) == 0);
    CHECK(sendto_nl(a, text, 4, (u32)-4097, 0) == 4);
    CHECK(recvfrom_nl(b, buf, sizeof(buf), &from) == 4);

    // Groups: the lowest set bit of the address picks the group.  The
    // unicast part goes to port 0, which no kernel socket of this protocol
    // holds.
    CHECK(bind_nl(c, (u32)-4098, 0x2) == 0);
    CHECK(setint(c, SOL_NETLINK, NETLINK_PKTINFO, 1) == 0);
    CHECK(sendto_nl(a, text, 6, 0, 0x6) == -ECONNREFUSED);
    char ctl[64];
    iovec iov = {buf, sizeof(buf)};
    msghdr m = {&from, sizeof(from), &iov, 1, ctl, sizeof(ctl), 0};
    CHECK(sys(NR_RECVMSG, c, (long)&m, MSG_DONTWAIT) == 6);
    CHECK(from.nl_groups == 0x2 && m.controllen == 16);
    auto* cm = reinterpret_cast<cmsghdr*>(ctl);
    CHECK(cm->level == SOL_NETLINK && cm->type == NETLINK_PKTINFO && *reinterpret_cast<u32*>(cm + 1) == 2);
    // A credentials record cut by a short control buffer is flagged.
    CHECK(setint(c, SOL_SOCKET, SO_PASSCRED, 1) == 0);
    CHECK(sendto_nl(a, text, 6, (u32)-4098, 0) == 6);
    m = {&from, sizeof(from), &iov, 1, ctl, 20, 0};
    CHECK(sys(NR_RECVMSG, c, (long)&m, MSG_DONTWAIT) == 6);
    CHECK(m.flags & MSG_CTRUNC);
    close(a);
    close(b);
    close(c);
    close(r);
    return 0;
}

int test_rtnetlink()
{
    int fd = sock(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    CHECK(fd >= 0);
    char buf[512];
    unsigned char ifi[16] = {};

    // A link dump: the loopback device (index 1) comes first, the done
    // message last.
    static char big[8192];
    int n = rtnl_request(fd, RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, ifi, 16, big, sizeof(big));
    auto* h = reinterpret_cast<nlmsghdr*>(big);
    CHECK(n > 32 && h->type == 16 && h->flags == NLM_F_MULTI && h->seq == 77);
    CHECK(*reinterpret_cast<int*>(big + 20) == 1);
    sockaddr_nl from;
    while (h->type != NLMSG_DONE) {
        n = recvfrom_nl(fd, big, sizeof(big), &from);
        CHECK(n >= 20);
    }
    CHECK(n == 20 && h->flags == NLM_F_MULTI && h->seq == 77 && h->pid == nl_pid_of(fd));
    CHECK(*reinterpret_cast<int*>(big + 16) == 0);
    h = reinterpret_cast<nlmsghdr*>(buf);

    // Lookups of a link that is not there.
    n = rtnl_request(fd, RTM_GETLINK, NLM_F_REQUEST, ifi, 16, buf, sizeof(buf));
    CHECK(n == 16 + 4 + 32 && h->type == NLMSG_ERROR && ack_error(buf) == -EINVAL);
    ifi[4] = 5;
    n = rtnl_request(fd, RTM_GETLINK, NLM_F_REQUEST, ifi, 16, buf, sizeof(buf));
    CHECK(ack_error(buf) == -ENODEV);

    // Unknown types, short messages and acknowledgements.
    n = rtnl_request(fd, 88, NLM_F_REQUEST, ifi, 16, buf, sizeof(buf));
    CHECK(ack_error(buf) == -EOPNOTSUPP);
    n = rtnl_request(fd, RTM_GETLINK, NLM_F_REQUEST | NLM_F_ACK, ifi, 0, buf, sizeof(buf));
    CHECK(n == 36 && ack_error(buf) == 0 && reinterpret_cast<nlmsghdr*>(buf + 20)->len == 16);
    n = rtnl_request(fd, RTM_GETLINK, NLM_F_ACK, ifi, 16, buf, sizeof(buf));
    CHECK(n == 36 && ack_error(buf) == 0);

    // An attribute beyond the link table's largest type.
    unsigned char setreq[24] = {};
    setreq[16] = 8;
    setreq[18] = 34;
    n = rtnl_request(fd, RTM_SETLINK, NLM_F_REQUEST, setreq, 24, buf, sizeof(buf));
    CHECK(ack_error(buf) == -EINVAL);

    // Three requests in one buffer get three acknowledgements in order; a
    // truncated fourth is ignored.
    char req[16 * 4 + 8] = {};
    for (int i = 0; i < 3; i++) {
        auto* r = reinterpret_cast<nlmsghdr*>(req + 16 * i);
        *r = {16, RTM_GETLINK, NLM_F_REQUEST | NLM_F_ACK, (u32)(100 + i), 0};
    }
    *reinterpret_cast<nlmsghdr*>(req + 48) = {40, RTM_GETLINK, NLM_F_REQUEST | NLM_F_ACK, 103, 0};
    CHECK(sendto_nl(fd, req, sizeof(req), 0, 0) == (int)sizeof(req));
    for (int i = 0; i < 3; i++) {
        CHECK(recvfrom_nl(fd, buf, sizeof(buf), &from) == 36);
        CHECK(h->seq == (u32)(100 + i) && from.nl_pid == 0);
    }
    CHECK(recvfrom_nl(fd, buf, sizeof(buf), &from) == -EAGAIN);
    close(fd);
    return 0;
}

// Appends one attribute to a request payload at *len; returns its start.
unsigned char* put_attr(unsigned char* payload, int* len, unsigned short type, const void* data, int dlen)
{
    unsigned char* a = payload + *len;
    unsigned short hdr[2] = {(unsigned short)(4 + dlen), type};
    memcpy(a, hdr, 4);
    if (dlen)
        memcpy(a + 4, data, dlen);
    *len += (4 + dlen + 3) & ~3;
    return a;
}

// Closes a nest opened by put_attr with no data at `a`.
void end_nest(unsigned char* payload, int len, unsigned char* a)
{
    unsigned short n = payload + len - a;
    memcpy(a, &n, 2);
}

// A change request of the loopback device (index 1) with the given
// attributes; the acknowledgement's error.
int setlink_lo(int fd, unsigned short type, unsigned short flags, const unsigned char* attrs, int alen)
{
    unsigned char payload[200] = {};
    payload[4] = 1;
    memcpy(payload + 16, attrs, alen);
    char buf[512];
    int n = rtnl_request(fd, type, NLM_F_REQUEST | NLM_F_ACK | flags, payload, 16 + alen, buf, sizeof(buf));
    if (n < 20)
        return n < 0 ? n : -1000;
    return ack_error(buf);
}

// Link changes: every change of a device is announced to the link group,
// namespace and master attributes are checked, the per-function and
// link-kind nests are read as far as this system has them, and neighbour
// requests reach their own handler whatever attributes they carry.
int test_link_changes()
{
    int fd = sock(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    int mon = sock(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    CHECK(fd >= 0 && mon >= 0);
    CHECK(bind_nl(mon, 0, 1) == 0);
    unsigned char attrs[128];
    int alen;

    // An MTU change alone reaches the link group as a new-link message.
    u32 mtu = 9000;
    alen = 0;
    put_attr(attrs, &alen, 4, &mtu, 4);
    CHECK(setlink_lo(fd, RTM_SETLINK, 0, attrs, alen) == 0);
    char buf[2048];
    sockaddr_nl from;
    int n = recvfrom_nl(mon, buf, sizeof(buf), &from);
    auto* h = reinterpret_cast<nlmsghdr*>(buf);
    CHECK(n > 32 && h->type == 16 && from.nl_groups == 1 && *reinterpret_cast<int*>(buf + 20) == 1);
    while (recvfrom_nl(mon, buf, sizeof(buf), &from) > 0) {
    }
    mtu = 65536;
    alen = 0;
    put_attr(attrs, &alen, 4, &mtu, 4);
    CHECK(setlink_lo(fd, RTM_SETLINK, 0, attrs, alen) == 0);

    // A rename by index; then a request whose MTU change is applied and
    // whose rename is refused reports the rename's error (and the
    // inconsistent-configuration warning) with the MTU changed.
    alen = 0;
    put_attr(attrs, &alen, 3, "lo7", 4);
    CHECK(setlink_lo(fd, RTM_SETLINK, 0, attrs, alen) == 0);
    {
        unsigned char byname[24] = {};
        int blen = 16;
        put_attr(byname, &blen, 3, "lo7", 4);
        n = rtnl_request(fd, RTM_GETLINK, NLM_F_REQUEST, byname, blen, buf, sizeof(buf));
        CHECK(n > 32 && h->type == RTM_NEWLINK && *reinterpret_cast<int*>(buf + 20) == 1);
    }
    alen = 0;
    put_attr(attrs, &alen, 3, "lo", 3);
    CHECK(setlink_lo(fd, RTM_SETLINK, 0, attrs, alen) == 0);
    mtu = 1280;
    alen = 0;
    put_attr(attrs, &alen, 4, &mtu, 4);
    put_attr(attrs, &alen, 3, "bad/name", 9);
    CHECK(setlink_lo(fd, RTM_SETLINK, 0, attrs, alen) == -EINVAL);
    {
        unsigned char ifi[16] = {};
        ifi[4] = 1;
        n = rtnl_request(fd, RTM_GETLINK, NLM_F_REQUEST, ifi, 16, buf, sizeof(buf));
        bool seen = false;
        for (int off = 32; off + 8 <= n;) {
            unsigned short alen2, type;
            memcpy(&alen2, buf + off, 2);
            memcpy(&type, buf + off + 2, 2);
            if (alen2 < 4)
                break;
            if (type == 4) {
                u32 v;
                memcpy(&v, buf + off + 4, 4);
                seen = v == 1280;
            }
            off += (alen2 + 3) & ~3;
        }
        CHECK(seen);
    }
    mtu = 65536;
    alen = 0;
    put_attr(attrs, &alen, 4, &mtu, 4);
    CHECK(setlink_lo(fd, RTM_SETLINK, 0, attrs, alen) == 0);
    while (recvfrom_nl(mon, buf, sizeof(buf), &from) > 0) {
    }

    // Namespaces named by process or descriptor.
    const struct {
        unsigned short type;
        u32 value;
        int err;
    } ns_cases[] = {
        {28, 0, -EINVAL},            // no namespace can be named by a descriptor
        {19, 99999, -3},             // no such process: -ESRCH
        {19, (u32)getpid(), -EINVAL},  // found, but the loopback device never moves
        {10, 1, -EOPNOTSUPP},        // a master that takes no slaves
        {10, 77, -EINVAL},           // no such master
        {10, 0, 0},                  // no master, as before
    };
    for (const auto& c : ns_cases) {
        alen = 0;
        put_attr(attrs, &alen, c.type, &c.value, 4);
        int err = setlink_lo(fd, RTM_SETLINK, 0, attrs, alen);
        if (err != c.err) {
            printf("    attribute %d = %u: got %d, want %d\n", c.type, c.value, err, c.err);
            return 1;
        }
    }

    // Per-function settings: an empty list changes nothing, a member of
    // another type or without settings is refused, a setting finds no
    // driver operation.
    alen = 0;
    put_attr(attrs, &alen, 22, nullptr, 0);
    CHECK(setlink_lo(fd, RTM_SETLINK, 0, attrs, alen) == 0);
    const struct {
        unsigned short member, setting;
        int err;
    } vf_cases[] = {{2, 1, -EINVAL}, {1, 0, -EINVAL}, {1, 9, -EINVAL}, {1, 2, -EOPNOTSUPP}};
    for (const auto& c : vf_cases) {
        alen = 0;
        unsigned char* list = put_attr(attrs, &alen, 22, nullptr, 0);
        unsigned char* member = put_attr(attrs, &alen, c.member, nullptr, 0);
        if (c.setting) {
            u32 vlan[3] = {0, 5, 0};
            put_attr(attrs, &alen, c.setting, vlan, sizeof(vlan));
        }
        end_nest(attrs, alen, member);
        end_nest(attrs, alen, list);
        CHECK(setlink_lo(fd, RTM_SETLINK, 0, attrs, alen) == c.err);
    }

    // A new-link request for an existing device with a kind name only is
    // a change; with kind data it needs the device's own kind.
    for (int with_data = 0; with_data < 2; with_data++) {
        alen = 0;
        unsigned char* info = put_attr(attrs, &alen, 18, nullptr, 0);
        put_attr(attrs, &alen, 1, "dummy", 6);
        if (with_data)
            put_attr(attrs, &alen, 2, nullptr, 0);
        end_nest(attrs, alen, info);
        CHECK(setlink_lo(fd, RTM_NEWLINK, 0, attrs, alen) == (with_data ? -EOPNOTSUPP : 0));
    }

    // A neighbour request with an attribute type beyond the neighbour
    // handler's table reaches the handler, which ignores it.
    unsigned char ndreq[64] = {};
    ndreq[0] = 2;  // IPv4
    ndreq[4] = 1;  // lo
    int nlen = 12;
    const unsigned char dst[4] = {10, 9, 9, 9};
    put_attr(ndreq, &nlen, 1, dst, 4);
    u32 extra = 1;
    put_attr(ndreq, &nlen, 9, &extra, 4);
    n = rtnl_request(fd, 29, NLM_F_REQUEST | NLM_F_ACK, ndreq, nlen, buf, sizeof(buf));
    CHECK(n >= 36 && ack_error(buf) == -ENOENT);

    close(mon);
    close(fd);
    return 0;
}

// One instruction.
constexpr sock_filter insn(unsigned short code, u32 k, unsigned char jt = 0, unsigned char jf = 0)
{
    return sock_filter{code, jt, jf, k};
}

int attach(int fd, sock_filter* f, int n)
{
    sock_fprog prog = {(unsigned short)n, f};
    return setopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog));
}

int test_filter_checker()
{
    int fd = sock(AF_NETLINK, SOCK_DGRAM, NETLINK_USERSOCK);
    CHECK(fd >= 0);
    static sock_filter longprog[4097];
    for (auto& i : longprog)
        i = insn(0x06, 0);
    struct {
        sock_filter prog[3];
        int n;
    } refused[] = {
        {{insn(0x06, 0)}, 0},                                      // empty
        {{insn(0x00, 1)}, 1},                                      // does not end in a return
        {{insn(0x05, 1), insn(0x06, 0)}, 2},                       // jump past the end
        {{insn(0x15, 0, 2, 0), insn(0x06, 0)}, 2},                 // conditional past the end
        {{insn(0x02, 16), insn(0x06, 0)}, 2},                      // scratch word 16
        {{insn(0x34, 0), insn(0x06, 0)}, 2},                       // divide by constant 0
        {{insn(0x94, 0), insn(0x06, 0)}, 2},                       // modulo constant 0
        {{insn(0x60, 3), insn(0x06, 0)}, 2},                       // load before store
        {{insn(0x15, 0, 0, 1), insn(0x02, 3), insn(0x60, 3)}, 3},  // stored on one path only
        {{insn(0x20, (u32)-4096 + 100), insn(0x06, 0)}, 2},        // unknown ancillary
        {{insn(0xff, 0), insn(0x06, 0)}, 2},                       // unknown code
    };
    for (auto& c : refused)
        CHECK(attach(fd, c.prog, c.n) == -EINVAL);
    // Programs are charged to the option memory before they are checked.
    CHECK(attach(fd, longprog, 4097) == -ENOMEM);
    CHECK(attach(fd, longprog, 1200) == 0);
    sock_fprog nullprog = {1, nullptr};
    CHECK(setopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &nullprog, sizeof(nullprog)) == -EINVAL);
    CHECK(setopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &nullprog, 4) == -EINVAL);

    // Reading back: length 0 gives the count; ancillary loads and
    // divisors come back in classic form.
    sock_filter prog[] = {insn(0x30, (u32)-4096 + 36), insn(0x34, 3), insn(0x16, 0)};
    CHECK(attach(fd, prog, 3) == 0);
    int len = 0;
    sock_filter back[3] = {};
    CHECK(getopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, back, &len) == 0 && len == 3);
    len = 2;
    CHECK(getopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, back, &len) == -EINVAL);
    len = 3;
    CHECK(getopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, back, &len) == 0 && len == 3);
    CHECK(back[0].code == 0x30 && back[0].k == (u32)-4096 + 36 && back[1].code == 0x34 && back[1].k == 3);

    CHECK(setint(fd, SOL_SOCKET, SO_DETACH_FILTER, 0) == 0);
    CHECK(setint(fd, SOL_SOCKET, SO_DETACH_FILTER, 0) == -ENOENT);
    CHECK(attach(fd, prog, 3) == 0);
    CHECK(setint(fd, SOL_SOCKET, SO_LOCK_FILTER, 1) == 0);
    CHECK(setint(fd, SOL_SOCKET, SO_DETACH_FILTER, 0) == -EPERM);
    CHECK(attach(fd, prog, 3) == -EPERM);
    CHECK(setint(fd, SOL_SOCKET, SO_LOCK_FILTER, 0) == -EPERM);
    close(fd);
    return 0;
}

// Runs a filter on a receiving netlink socket and reports what arrives of
// a 100-byte message.
int filtered_length(sock_filter* prog, int n)
{
    int a = sock(AF_NETLINK, SOCK_DGRAM, NETLINK_USERSOCK);
    int b = sock(AF_NETLINK, SOCK_DGRAM, NETLINK_USERSOCK);
    if (bind_nl(a, 0, 0) || bind_nl(b, 0, 0) || attach(b, prog, n))
        return -1000;
    static char msg[100];
    for (int i = 0; i < 100; i++)
        msg[i] = i;
    // The sender sees success even when the filter drops the message.
    if (sendto_nl(a, msg, 100, nl_pid_of(b), 0) < 0)
        return -1001;
    char buf[128];
    sockaddr_nl from;
    int r = recvfrom_nl(b, buf, sizeof(buf), &from);
    close(a);
    close(b);
    return r;
}

int test_filter_run()
{
    struct {
        sock_filter prog[6];
        int n;
        int want;
    } cases[] = {
        {{insn(0x06, 0)}, 1, -EAGAIN},                                      // drop all
        {{insn(0x06, 0xffffffff)}, 1, 100},                                 // keep all
        {{insn(0x06, 60)}, 1, 60},                                          // trim
        {{insn(0x06, 200)}, 1, 100},                                        // more than the packet
        {{insn(0x20, 96), insn(0x06, 50)}, 2, 50},                          // last word is in range
        {{insn(0x20, 98), insn(0x06, 50)}, 2, -EAGAIN},                     // word past the end
        {{insn(0x30, 7), insn(0x06 + 0x10, 0)}, 2, 7},                      // A = byte 7
        {{insn(0x28, 10), insn(0x14, 0x0a00), insn(0x16, 0)}, 3, 0x0b},     // half-word, big-endian
        {{insn(0x80, 0), insn(0x34, 3), insn(0x16, 0)}, 3, 33},             // len / 3
        {{insn(0x00, 50), insn(0x34, 1), insn(0x16, 0)}, 3, 50},            // divide by 1
        {{insn(0x01, 0), insn(0x00, 5), insn(0x3c, 0), insn(0x16, 0)}, 4, -EAGAIN},  // divide by X = 0
        {{insn(0x00, 70), insn(0x02, 3), insn(0x00, 0), insn(0x60, 3), insn(0x16, 0)}, 5, 70},
        {{insn(0x20, (u32)-4096 + 8), insn(0x06, 100)}, 2, -EAGAIN},        // no device
        {{insn(0x00, 7), insn(0x15, 1, 0, 0), insn(0x06, 0), insn(0x06, 30)}, 4, -EAGAIN},
        {{insn(0x00, 7), insn(0x15, 7, 1, 0), insn(0x06, 0), insn(0x06, 30)}, 4, 30},
    };
    for (auto& c : cases) {
        int got = filtered_length(c.prog, c.n);
        if (got != c.want) {
            printf("    filter case %d: got %d, want %d\n", (int)(&c - cases), got, c.want);
            return 1;
        }
    }
    return 0;
}

int test_proc_net()
{
    static char buf[4096];
    int fd = sock(AF_NETLINK, SOCK_DGRAM, NETLINK_USERSOCK);
    CHECK(bind_nl(fd, 4242, 0) == 0);
    CHECK(utest::slurp("/proc/net/netlink", buf, sizeof(buf)) > 0);
    CHECK(memcmp(buf, "sk       Eth Pid    Groups   Rmem     Wmem     Dump     Locks     Drops     Inode\n", 81) == 0);
    bool mine = false;
    for (const char* p = buf; *p; p++)
        if (memcmp(p, " 2   4242   00000000", 20) == 0)
            mine = true;
    CHECK(mine);
    CHECK(utest::slurp("/proc/net/protocols", buf, sizeof(buf)) > 0);
    CHECK(memcmp(buf, "protocol  size sockets  memory press maxhdr  slab module     cl co di ac io in de sh ss gs se re "
                      "sp bi br ha uh gp em\n",
                 118) == 0);
    // Every registered protocol has its line, IPv4's among them.
    static const char* const names[] = {"\nNETLINK ", "\nUDP ", "\nUDP-Lite ", "\nRAW "};
    for (const char* name : names) {
        bool found = false;
        for (const char* p = buf; *p && !found; p++)
            found = memcmp(p, name, __builtin_strlen(name)) == 0;
        CHECK(found);
    }
    close(fd);
    return 0;
}

// The first number after "sockets: used " on the first line of
// /proc/net/sockstat, or -1 when the line is not there.
int sockets_used()
{
    static char buf[512];
    if (utest::slurp("/proc/net/sockstat", buf, sizeof(buf)) <= 0 || memcmp(buf, "sockets: used ", 14) != 0)
        return -1;
    int n = 0;
    const char* p = buf + 14;
    if (*p < '0' || *p > '9')
        return -1;
    while (*p >= '0' && *p <= '9')
        n = n * 10 + (*p++ - '0');
    if (memcmp(p, "\nTCP: inuse ", 12) != 0)
        return -1;
    return n;
}

// Every open socket counts, of any family, and a closed one no longer does.
int test_sockstat()
{
    int before = sockets_used();
    CHECK(before >= 0);
    int fds[3] = {sock(AF_NETLINK, SOCK_DGRAM, NETLINK_USERSOCK), sock(2, SOCK_DGRAM, 0), sock(2, SOCK_STREAM, 0)};
    for (int fd : fds)
        CHECK(fd >= 0);
    CHECK(sockets_used() == before + 3);
    close(fds[1]);
    CHECK(sockets_used() == before + 2);
    close(fds[0]);
    close(fds[2]);
    CHECK(sockets_used() == before);
    return 0;
}

int test_sendmmsg()
{
    int a = sock(AF_NETLINK, SOCK_DGRAM, NETLINK_USERSOCK);
    int b = sock(AF_NETLINK, SOCK_DGRAM, NETLINK_USERSOCK);
    CHECK(bind_nl(a, 0, 0) == 0 && bind_nl(b, 0, 0) == 0);
    sockaddr_nl to = {AF_NETLINK, 0, nl_pid_of(b), 0};
    sockaddr_nl nowhere = {AF_NETLINK, 0, 777777, 0};
    char data[8] = "abcdefg";
    iovec iov = {data, 8};
    struct {
        msghdr hdr;
        unsigned int len;
    } msgs[4];
    for (auto& m : msgs)
        m = {{&to, sizeof(to), &iov, 1, nullptr, 0, 0}, 0};
    msgs[2].hdr.name = &nowhere;
    // An error at the third message reports the two that were sent.
    CHECK(sys(NR_SENDMMSG, a, (long)msgs, 4, 0) == 2);
    CHECK(msgs[0].len == 8 && msgs[1].len == 8 && msgs[2].len == 0);
    CHECK(sys(NR_SENDMMSG, a, (long)msgs, 0, 0) == 0);
    close(a);
    close(b);
    return 0;
}

// Sends a request to a netlink protocol's kernel socket and reads the
// first reply.
int nl_request(int fd, unsigned short type, unsigned short flags, const void* payload, int plen, char* buf, int size)
{
    return rtnl_request(fd, type, flags, payload, plen, buf, size);
}

// Finds attribute type in the attributes [p, p + len).
const unsigned char* find_attr(const unsigned char* p, int len, int type)
{
    while (len >= 4) {
        unsigned short alen = p[0] | p[1] << 8, atype = (p[2] | p[3] << 8) & 0x3fff;
        if (alen < 4 || alen > len)
            return nullptr;
        if (atype == type)
            return p;
        int step = (alen + 3) & ~3;
        p += step;
        len -= step;
    }
    return nullptr;
}

int test_generic_netlink()
{
    constexpr int NETLINK_GENERIC = 16, GENL_ID_CTRL = 16, CTRL_CMD_GETFAMILY = 3, CTRL_CMD_NEWFAMILY = 1;
    int fd = sock(AF_NETLINK, SOCK_DGRAM, NETLINK_GENERIC);
    CHECK(fd >= 0);
    static char buf[4096];

    // Get family by name.
    unsigned char req[4 + 12] = {CTRL_CMD_GETFAMILY, 1, 0, 0, 11, 0, 2, 0, 'n', 'l', 'c', 't', 'r', 'l', 0, 0};
    int n = nl_request(fd, GENL_ID_CTRL, NLM_F_REQUEST, req, sizeof(req), buf, sizeof(buf));
    auto* h = reinterpret_cast<nlmsghdr*>(buf);
    CHECK(n > 20 && h->type == GENL_ID_CTRL && (unsigned char)buf[16] == CTRL_CMD_NEWFAMILY && buf[17] == 2);
    auto* attrs = reinterpret_cast<const unsigned char*>(buf + 20);
    int alen = h->len - 20;
    const unsigned char* a = find_attr(attrs, alen, 1);
    CHECK(a && (a[4] | a[5] << 8) == 16);
    a = find_attr(attrs, alen, 3);
    CHECK(a && *reinterpret_cast<const u32*>(a + 4) == 2);
    a = find_attr(attrs, alen, 4);
    CHECK(a && *reinterpret_cast<const u32*>(a + 4) == 0);
    a = find_attr(attrs, alen, 5);
    CHECK(a && *reinterpret_cast<const u32*>(a + 4) == 7);
    // One command, 3, that can do, dump and has a policy.
    a = find_attr(attrs, alen, 6);
    CHECK(a);
    const unsigned char* op = find_attr(a + 4, (a[0] | a[1] << 8) - 4, 1);
    CHECK(op && !find_attr(a + 4, (a[0] | a[1] << 8) - 4, 2));
    const unsigned char* id = find_attr(op + 4, (op[0] | op[1] << 8) - 4, 1);
    const unsigned char* fl = find_attr(op + 4, (op[0] | op[1] << 8) - 4, 2);
    CHECK(id && fl && *reinterpret_cast<const u32*>(id + 4) == 3 && *reinterpret_cast<const u32*>(fl + 4) == 0xe);
    // The group "notify" with id 16.
    a = find_attr(attrs, alen, 7);
    CHECK(a);
    const unsigned char* g = find_attr(a + 4, (a[0] | a[1] << 8) - 4, 1);
    CHECK(g);
    const unsigned char* gid = find_attr(g + 4, (g[0] | g[1] << 8) - 4, 2);
    const unsigned char* gname = find_attr(g + 4, (g[0] | g[1] << 8) - 4, 1);
    CHECK(gid && *reinterpret_cast<const u32*>(gid + 4) == 16 && gname && strcmp((const char*)gname + 4, "notify") == 0);

    // Refusals.
    unsigned char noname[4 + 12] = {CTRL_CMD_GETFAMILY, 1, 0, 0, 11, 0, 2, 0, 'n', 'o', 's', 'u', 'c', 'h', 0, 0};
    nl_request(fd, GENL_ID_CTRL, NLM_F_REQUEST, noname, sizeof(noname), buf, sizeof(buf));
    CHECK(h->type == NLMSG_ERROR && ack_error(buf) == -ENOENT);
    nl_request(fd, GENL_ID_CTRL, NLM_F_REQUEST, req, 4, buf, sizeof(buf));
    CHECK(ack_error(buf) == -EINVAL);
    nl_request(fd, GENL_ID_CTRL, NLM_F_REQUEST, req, 2, buf, sizeof(buf));
    CHECK(ack_error(buf) == -EINVAL);
    unsigned char badcmd[4] = {9, 1, 0, 0};
    nl_request(fd, GENL_ID_CTRL, NLM_F_REQUEST, badcmd, 4, buf, sizeof(buf));
    CHECK(ack_error(buf) == -EOPNOTSUPP);
    nl_request(fd, 1000, NLM_F_REQUEST, req, 4, buf, sizeof(buf));
    CHECK(ack_error(buf) == -ENOENT);

    // The family dump lists the controller and ends with done.
    n = nl_request(fd, GENL_ID_CTRL, NLM_F_REQUEST | NLM_F_DUMP, req, 4, buf, sizeof(buf));
    CHECK(n > 20 && h->type == GENL_ID_CTRL && (h->flags & NLM_F_MULTI));
    bool done = false;
    for (int i = 0; i < 8 && !done; i++) {
        sockaddr_nl from;
        n = recvfrom_nl(fd, buf, sizeof(buf), &from);
        CHECK(n > 0);
        for (auto* m = h; (char*)m < buf + n; m = (nlmsghdr*)((char*)m + ((m->len + 3) & ~3)))
            if (m->type == NLMSG_DONE)
                done = true;
    }
    CHECK(done);
    // Joining the controller's group above 32 is refused; 16 is fine.
    CHECK(setint(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, 16) == 0);
    close(fd);
    return 0;
}

int test_sock_diag()
{
    constexpr int NETLINK_SOCK_DIAG = 4;
    int fd = sock(AF_NETLINK, SOCK_DGRAM, NETLINK_SOCK_DIAG);
    CHECK(fd >= 0);
    char buf[256];
    unsigned char req[4] = {1, 0, 0, 0};
    nl_request(fd, 20, NLM_F_REQUEST, req, 1, buf, sizeof(buf));
    CHECK(ack_error(buf) == -EINVAL);
    req[0] = 41;
    nl_request(fd, 20, NLM_F_REQUEST, req, 2, buf, sizeof(buf));
    CHECK(ack_error(buf) == -EINVAL);
    req[0] = 5;
    nl_request(fd, 20, NLM_F_REQUEST, req, 2, buf, sizeof(buf));
    CHECK(ack_error(buf) == -ENOENT);
    // The older TCP request is served, but not one shorter than its record.
    nl_request(fd, 18, NLM_F_REQUEST, req, 2, buf, sizeof(buf));
    CHECK(ack_error(buf) == -EINVAL);
    nl_request(fd, 21, NLM_F_REQUEST, req, 2, buf, sizeof(buf));
    CHECK(ack_error(buf) == -EINVAL);
    close(fd);
    return 0;
}

// Device events reach members of group 1 of the kernel-object protocol.
int test_uevents()
{
    constexpr int NETLINK_KOBJECT_UEVENT = 15;
    int fd = sock(AF_NETLINK, SOCK_DGRAM, NETLINK_KOBJECT_UEVENT);
    CHECK(fd >= 0 && bind_nl(fd, 0, 1) == 0);
    CHECK(sys(nr::mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0) == 0);
    int f = utest::open("/sys/module/printk/uevent", utest::O_WRONLY);
    CHECK(f >= 0);
    CHECK(write(f, "change", 6) == 6);
    close(f);
    static char buf[2048];
    sockaddr_nl from;
    int n = recvfrom_nl(fd, buf, sizeof(buf) - 1, &from);
    CHECK(n > 0 && from.nl_pid == 0 && from.nl_groups == 1);
    buf[n] = 0;
    CHECK(strcmp(buf, "change@/module/printk") == 0);
    close(fd);
    return 0;
}

int write_sysctl(const char* path, const char* value)
{
    int fd = utest::open(path, utest::O_WRONLY);
    if (fd < 0)
        return fd;
    int n = write(fd, value, strlen(value));
    close(fd);
    return n;
}

bool sysctl_is(const char* name, const char* want)
{
    char path[96], text[32];
    snprintf(path, sizeof(path), "/proc/sys/net/core/%s", name);
    return utest::slurp(path, text, sizeof(text)) > 0 && strcmp(text, want) == 0;
}

// The core tunables: defaults, limits, the seconds shown for a tick count
// and the flow table rounded up to a power of two.
int test_core_sysctls()
{
    static const struct {
        const char* name;
        const char* value;
    } defaults[] = {
        {"wmem_max", "163840\n"},   {"rmem_max", "163840\n"},        {"wmem_default", "163840\n"},
        {"rmem_default", "163840\n"}, {"dev_weight", "64\n"},          {"netdev_max_backlog", "1000\n"},
        {"netdev_tstamp_prequeue", "1\n"}, {"message_cost", "5\n"},    {"message_burst", "10\n"},
        {"optmem_max", "10240\n"},    {"rps_sock_flow_entries", "0\n"}, {"netdev_budget", "300\n"},
        {"warnings", "1\n"},          {"somaxconn", "128\n"},
    };
    for (const auto& d : defaults)
        CHECK(sysctl_is(d.name, d.value));
    CHECK(write_sysctl("/proc/sys/net/core/wmem_max", "0\n") == -EINVAL);
    CHECK(sysctl_is("wmem_max", "163840\n"));
    CHECK(write_sysctl("/proc/sys/net/core/message_cost", "2\n") == 2);
    CHECK(sysctl_is("message_cost", "2\n"));
    CHECK(write_sysctl("/proc/sys/net/core/message_cost", "5\n") == 2);
    CHECK(write_sysctl("/proc/sys/net/core/rps_sock_flow_entries", "1000\n") == 5);
    CHECK(sysctl_is("rps_sock_flow_entries", "1024\n"));
    CHECK(write_sysctl("/proc/sys/net/core/rps_sock_flow_entries", "1024\n") == 5);
    CHECK(sysctl_is("rps_sock_flow_entries", "1024\n"));
    CHECK(write_sysctl("/proc/sys/net/core/rps_sock_flow_entries", "2147483647\n") == -EINVAL);
    CHECK(sysctl_is("rps_sock_flow_entries", "1024\n"));
    CHECK(write_sysctl("/proc/sys/net/core/rps_sock_flow_entries", "0\n") == 2);
    CHECK(sysctl_is("rps_sock_flow_entries", "0\n"));
    return 0;
}

// The access a child with the given identity gets to a 0644 entry of the
// namespace's tables: 2 when it may write, 1 when it may only read.
// With `admin` it keeps the network administration capability only.
int namespace_sysctl_access(const char* path, unsigned uid, unsigned gid, bool admin)
{
    pid_t pid = fork();
    if (pid == 0) {
        constexpr long NR_PRCTL = 4192, NR_SETRESUID = 4185, NR_SETRESGID = 4190, NR_CAPSET = 4205;
        constexpr int PR_SET_KEEPCAPS = 8, CAP_NET_ADMIN = 12;
        struct {
            u32 version;
            int pid;
        } hdr = {0x20080522, 0};
        struct {
            u32 effective, permitted, inheritable;
        } caps[2] = {};
        if (sys(NR_PRCTL, PR_SET_KEEPCAPS, 1) || sys(NR_SETRESGID, gid, gid, gid) || sys(NR_SETRESUID, uid, uid, uid))
            exit_(10);
        if (admin)
            caps[0].effective = caps[0].permitted = 1u << CAP_NET_ADMIN;
        if (sys(NR_CAPSET, (long)&hdr, (long)caps))
            exit_(11);
        int access = 0;
        const int modes[] = {utest::O_RDONLY, utest::O_WRONLY};
        for (int mode : modes) {
            int fd = utest::open(path, mode);
            if (fd >= 0) {
                access++;
                close(fd);
            } else if (fd != -13) {
                exit_(12);
            }
        }
        exit_(access);
    }
    int status = -1;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return status >> 8;
}

// Permissions of the namespace's entries: its administrators and root
// get the owner's rights, group 0 the group's, anybody else the mode.
int test_namespace_sysctls()
{
    // The IPv4, neighbour and per-device tables belong to the namespace
    // as the core ones do.
    static const char* const paths[] = {
        "/proc/sys/net/core/somaxconn",           "/proc/sys/net/ipv4/icmp_ratemask",
        "/proc/sys/net/ipv4/ip_default_ttl",      "/proc/sys/net/ipv4/tcp_syn_retries",
        "/proc/sys/net/ipv4/route/min_pmtu",      "/proc/sys/net/ipv4/conf/all/rp_filter",
        "/proc/sys/net/ipv4/conf/lo/arp_ignore",  "/proc/sys/net/ipv4/neigh/default/ucast_solicit",
        "/proc/sys/net/ipv4/neigh/lo/mcast_solicit",
    };
    for (const char* path : paths) {
        CHECK(namespace_sysctl_access(path, 1000, 1000, true) == 2);
        CHECK(namespace_sysctl_access(path, 0, 1000, false) == 2);
        CHECK(namespace_sysctl_access(path, 1000, 0, false) == 1);
        CHECK(namespace_sysctl_access(path, 1000, 1000, false) == 1);
    }
    char v[16];
    CHECK(utest::slurp("/proc/sys/net/ipv4/icmp_ratemask", v, sizeof(v)) > 0 && !strcmp(v, "6168\n"));
    CHECK(utest::slurp("/proc/sys/net/ipv4/icmp_ratelimit", v, sizeof(v)) > 0 && !strcmp(v, "1000\n"));
    // The namespace's tables of other owners sit under the same root.
    char q[16];
    CHECK(utest::slurp("/proc/sys/net/unix/max_dgram_qlen", q, sizeof(q)) > 0 && !strcmp(q, "10\n"));
    CHECK(sysctl_is("xfrm_acq_expires", "30\n"));
    return 0;
}

}  // namespace

int main(int, char**, char**)
{
    static const utest::test_case cases[] = {
        {"socket calls", test_socket_calls},
        {"socket options", test_socket_options},
        {"netlink addressing", test_netlink_addressing},
        {"routing netlink", test_rtnetlink},
        {"filter checker", test_filter_checker},
        {"filter run", test_filter_run},
        {"proc net", test_proc_net},
        {"sockstat", test_sockstat},
        {"sendmmsg", test_sendmmsg},
        {"generic netlink", test_generic_netlink},
        {"socket diagnostics", test_sock_diag},
        {"device events", test_uevents},
        {"core sysctls", test_core_sysctls},
        {"namespace sysctls", test_namespace_sysctls},
        {"link changes", test_link_changes},
    };
    sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    return utest::run_cases("sock", cases);
}
