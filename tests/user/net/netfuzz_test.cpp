// The board under a storm of malformed frames from the emulator's fuzzing
// back-end: eth0 is configured, a first datagram wakes the hostile peer,
// and after its "fuzz done" datagram the stack must still receive and send.
// Then malformed netlink requests from user space: a table of known cases
// with the answer each gets, and a seeded stream of random ones.  Any
// oops, BUG or warning on the way fails the run.
#include "../rt/utest.h"

namespace {

using utest::close;
using u8 = unsigned char;
using u16 = unsigned short;

constexpr long NR_IOCTL = 4054, NR_SOCKET = 4183, NR_BIND = 4169, NR_SENDTO = 4180, NR_RECVFROM = 4176,
               NR_SETSOCKOPT = 4181, NR_GETSOCKOPT = 4173, NR_SETRESUID = 4185;
constexpr int AF_NETLINK = 16, SOCK_RAW = 3, MSG_DONTWAIT = 0x40, SO_SNDBUF = 0x1001;
constexpr int NETLINK_ROUTE = 0, NETLINK_SOCK_DIAG = 4, NETLINK_GENERIC = 16;
constexpr int NLM_F_REQUEST = 1, NLM_F_ACK = 4, NLM_F_DUMP = 0x300, NLMSG_ERROR = 2;
constexpr int EINVAL = 22, ENOENT = 2, EAGAIN = 11, EMSGSIZE = 97, EOPNOTSUPP = 122;
constexpr int AF_INET = 2, SOCK_DGRAM = 1, SOCK_STREAM = 2, SOL_SOCKET = 0xffff, SO_RCVTIMEO = 0x1006;
constexpr int SOL_TCP = 6, TCP_FASTOPEN = 23;
constexpr long NR_LISTEN = 4174, NR_ACCEPT = 4168, NR_CONNECT = 4170;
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
        int ivalue;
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

    // A TCP listener (Fast Open and SYN cookies on) takes the storm's
    // segments for port 80.
    int listener = sys(NR_SOCKET, AF_INET, SOCK_STREAM, 0);
    sockaddr_in web = sin(0, 80);
    int qlen = 8;
    CHECK(sys(NR_BIND, listener, (long)&web, sizeof(web)) == 0);
    CHECK(sys(NR_SETSOCKOPT, listener, SOL_TCP, TCP_FASTOPEN, (long)&qlen, sizeof(qlen)) == 0);
    CHECK(sys(NR_LISTEN, listener, 4) == 0);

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

    // Children the storm made are accepted and closed; the listener still
    // takes a connection over loopback.
    CHECK(set_timeout(listener, 10) == 0);
    int children = 0;
    for (int c; (c = sys(NR_ACCEPT, listener, 0, 0)) >= 0; children++)
        close(c);
    printf("netfuzz: %d connections from the storm\n", children);
    int client = sys(NR_SOCKET, AF_INET, SOCK_STREAM, 0);
    sockaddr_in local = sin(ip(127, 0, 0, 1), 80);
    CHECK(sys(NR_CONNECT, client, (long)&local, sizeof(local)) == 0);
    CHECK(set_timeout(listener, 2000) == 0);
    int c = sys(NR_ACCEPT, listener, 0, 0);
    CHECK(c >= 0);
    CHECK(sys(NR_SENDTO, client, (long)"tcp", 3, 0, 0, 0) == 3);
    CHECK(sys(NR_RECVFROM, c, (long)buf, sizeof(buf), 0, 0, 0) == 3 && !memcmp(buf, "tcp", 3));
    close(c);
    close(client);
    close(listener);
    close(out);
    close(marker);
    return 0;
}

struct nlmsghdr {
    u32 len;
    u16 type, flags;
    u32 seq, pid;
};
struct sockaddr_nl {
    u16 family, pad;
    u32 pid, groups;
};

int nl_socket(int proto)
{
    int fd = sys(NR_SOCKET, AF_NETLINK, SOCK_RAW, proto);
    sockaddr_nl a = {AF_NETLINK, 0, 0, 0};
    if (fd >= 0 && sys(NR_BIND, fd, (long)&a, sizeof(a)))
        return -1;
    return fd;
}

int nl_send(int fd, const void* buf, int len)
{
    sockaddr_nl to = {AF_NETLINK, 0, 0, 0};
    return sys(NR_SENDTO, fd, (long)buf, len, MSG_DONTWAIT, (long)&to, sizeof(to));
}

int nl_recv(int fd, void* buf, int len) { return sys(NR_RECVFROM, fd, (long)buf, len, MSG_DONTWAIT, 0, 0); }

// Whether a datagram from the kernel is a clean sequence of messages:
// every length inside the datagram, every error a negative error number
// (or 0) with the request header echoed after it.
bool well_formed(const u8* buf, int n)
{
    while (n >= 16) {
        nlmsghdr h;
        memcpy(&h, buf, 16);
        if (h.len < 16 || (int)h.len > n)
            return false;
        if (h.type == NLMSG_ERROR) {
            int err;
            memcpy(&err, buf + 16, 4);
            if (h.len < 36 || err > 0 || err < -4095)
                return false;
        }
        int step = (h.len + 3) & ~3;
        buf += step;
        n -= step < n ? step : n;
    }
    return n == 0;
}

// Malformed requests with the answer each must get: an error message with
// that error (or 0 for an acknowledgement), a reply of the given type, or
// nothing at all.
constexpr int NO_REPLY = 1, REPLY = 2;

struct bad_request {
    const char* what;
    int proto;
    u8 bytes[64];
    int len;
    int outcome;  // NO_REPLY, REPLY (with `value` the message type) or an ERROR's error
    int value;
};

#define HDR(len, type, flags) (u8)(len), (u8)((len) >> 8), 0, 0, (u8)(type), 0, (u8)(flags), 0, 7, 0, 0, 0, 0, 0, 0, 0

const bad_request bad_requests[] = {
    {"truncated header", NETLINK_ROUTE, {HDR(16, 18, 5)}, 10, NO_REPLY, 0},
    {"length below the header", NETLINK_ROUTE, {HDR(8, 18, 5)}, 16, NO_REPLY, 0},
    {"length beyond the buffer", NETLINK_ROUTE, {HDR(64, 18, 5), 0, 0, 0, 0, 1}, 32, NO_REPLY, 0},
    {"unknown routing type", NETLINK_ROUTE, {HDR(32, 200, 1)}, 32, -EOPNOTSUPP, 0},
    {"control type", NETLINK_ROUTE, {HDR(16, 5, 5)}, 16, 0, 0},
    {"link request without its header", NETLINK_ROUTE, {HDR(20, 18, 1), 0, 0, 0, 0}, 20, -EINVAL, 0},
    {"attribute past the end", NETLINK_ROUTE,
     {HDR(40, 18, 1), 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 200, 0, 3, 0, 'l', 'o', 0, 0}, 40, REPLY, 16},
    {"attribute shorter than its header", NETLINK_ROUTE,
     {HDR(40, 18, 1), 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 3, 0, 0, 0, 0, 0}, 40, REPLY, 16},
    {"nest member past the nest", NETLINK_ROUTE,
     {HDR(44, 19, 5), 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12, 0, 26, 0, 60, 0, 2, 0, 0, 0, 0, 0}, 44, 0, 0},
    {"unknown family id", NETLINK_GENERIC, {HDR(20, 0xe7, 1), 3, 1, 0, 0}, 20, -ENOENT, 0},
    {"generic header cut short", NETLINK_GENERIC, {HDR(18, 16, 1), 3, 1}, 18, -EINVAL, 0},
    {"family name past the end", NETLINK_GENERIC,
     {HDR(28, 16, 1), 3, 1, 0, 0, 40, 0, 2, 0, 'n', 'l', 'c', 't'}, 28, -EINVAL, 0},
    {"family name unterminated", NETLINK_GENERIC,
     {HDR(28, 16, 1), 3, 1, 0, 0, 8, 0, 2, 0, 'n', 'l', 'c', 't'}, 28, -EINVAL, 0},
    {"unknown controller command", NETLINK_GENERIC, {HDR(20, 16, 1), 99, 1, 0, 0}, 20, -EOPNOTSUPP, 0},
    {"diagnostics request cut short", NETLINK_SOCK_DIAG, {HDR(17, 20, 1), 2}, 17, -EINVAL, 0},
    {"diagnostics family out of range", NETLINK_SOCK_DIAG, {HDR(20, 20, 1), 41, 6, 0, 0}, 20, -EINVAL, 0},
    {"unknown diagnostics type", NETLINK_SOCK_DIAG, {HDR(20, 50, 1), 2, 6, 0, 0}, 20, -EINVAL, 0},
    {"good message then a short one", NETLINK_ROUTE, {HDR(16, 5, 5), HDR(12, 18, 5)}, 32, 0, 0},
};

int test_netlink_malformed()
{
    static u8 buf[8192];
    for (const auto& r : bad_requests) {
        int fd = nl_socket(r.proto);
        CHECK(fd >= 0);
        int sent = nl_send(fd, r.bytes, r.len);
        int n = nl_recv(fd, buf, sizeof(buf));
        bool ok = sent == r.len && (n < 0 || well_formed(buf, n));
        nlmsghdr h = {};
        if (n >= 16)
            memcpy(&h, buf, 16);
        int err = 0;
        if (n >= 20)
            memcpy(&err, buf + 16, 4);
        if (r.outcome == NO_REPLY) {
            ok &= n == -EAGAIN;
        } else if (r.outcome == REPLY) {
            ok &= n > 16 && h.type == r.value && h.seq == 7;
        } else {
            // An error echoes the whole request, an acknowledgement its header.
            nlmsghdr req;
            memcpy(&req, r.bytes, 16);
            u32 echoed = r.outcome ? req.len : 16;
            ok &= n >= 36 && h.type == NLMSG_ERROR && err == r.outcome && h.len == 20 + echoed &&
                  !memcmp(buf + 20, r.bytes, echoed);
        }
        // Nothing else follows.
        ok &= nl_recv(fd, buf, sizeof(buf)) == -EAGAIN;
        if (!ok) {
            printf("    %s: sent %d, received %d (type %d, error %d)\n", r.what, sent, n, h.type, err);
            return 1;
        }
        close(fd);
    }

    // A message larger than the send buffer allows.
    int fd = nl_socket(NETLINK_ROUTE);
    int sndbuf = 0, olen = sizeof(sndbuf);
    CHECK(sys(NR_GETSOCKOPT, fd, SOL_SOCKET, SO_SNDBUF, (long)&sndbuf, (long)&olen) == 0 && sndbuf > 64);
    static u8 big[1 << 18];
    CHECK(sndbuf - 31 <= (int)sizeof(big));
    nlmsghdr h = {(u32)sndbuf - 31, 18, NLM_F_REQUEST | NLM_F_ACK, 1, 0};
    memcpy(big, &h, 16);
    CHECK(nl_send(fd, big, sndbuf - 31) == -EMSGSIZE);
    CHECK(nl_recv(fd, buf, sizeof(buf)) == -EAGAIN);
    close(fd);
    return 0;
}

u32 rng = 0x2545f491;
int replies;
u32 rnd()
{
    rng ^= rng << 13;
    rng ^= rng >> 17;
    rng ^= rng << 5;
    return rng;
}

// The wireless configuration family's id (0 until resolved) and the span
// of attribute types the next message draws from: its attributes run to
// about 220.
u16 nl80211_id;
int attr_span = 36;
int wireless_ifindex;  // the software wiphy's interface, 0 when there is none

// A random attribute stream at p, up to room bytes: well-formed attributes
// mostly, with lengths that overrun, undershoot or nest.
int random_attrs(u8* p, int room, int depth)
{
    int len = 0;
    while (len + 4 <= room && rnd() % 4) {
        int plen = rnd() % 24;
        if (len + 4 + plen > room)
            plen = room - len - 4;
        u16 type = rnd() % attr_span;
        if (rnd() % 8 == 0)
            type |= 0x8000;
        u16 alen = 4 + plen;
        switch (rnd() % 8) {
        case 0: alen = rnd() % 4; break;             // shorter than its header
        case 1: alen = 4 + plen + 1 + rnd() % 64; break;  // past the end
        default: break;
        }
        u8* a = p + len;
        memcpy(a, &alen, 2);
        memcpy(a + 2, &type, 2);
        if (depth < 2 && plen >= 4 && rnd() % 3 == 0) {
            int inner = random_attrs(a + 4, plen, depth + 1);
            if (alen == 4 + plen)
                alen = 4 + inner, memcpy(a, &alen, 2);
            plen = inner;
        } else {
            for (int i = 0; i < plen; i++)
                a[4 + i] = rnd() % 3 ? (u8)rnd() : 0;
        }
        len += (4 + plen + 3) & ~3;
    }
    return len < room ? len : room;
}

// One buffer of one to three random messages for a protocol.
int random_request(u8* buf, int cap, int proto, bool privileged)
{
    int total = 0;
    int count = 1 + rnd() % 3;
    for (int m = 0; m < count && total + 16 <= cap; m++) {
        u8* msg = buf + total;
        int room = cap - total - 16;
        int fixed = rnd() % 24;
        if (fixed > room)
            fixed = room;
        for (int i = 0; i < fixed; i++)
            msg[16 + i] = rnd() % 2 ? (u8)(rnd() % 20) : (u8)rnd();
        bool wireless = proto == NETLINK_GENERIC && nl80211_id && rnd() % 3 == 0;
        if (wireless && room >= 4) {
            // A generic header with one of its commands, then its attributes.
            fixed = 4;
            msg[16] = (u8)(rnd() % 140);
            msg[17] = 1;
        }
        attr_span = wireless ? 230 : 36;
        if (wireless && wireless_ifindex && room >= fixed + 8 && rnd() % 2) {
            // Aimed at the interface, so that the command gets past the lookup.
            u16 al = 8, at = 3;
            memcpy(msg + 16 + fixed, &al, 2);
            memcpy(msg + 18 + fixed, &at, 2);
            memcpy(msg + 20 + fixed, &wireless_ifindex, 4);
            fixed += 8;
        }
        int body = fixed + random_attrs(msg + 16 + fixed, room - fixed, 0);
        u16 type;
        switch (proto) {
        case NETLINK_ROUTE: type = rnd() % 16 ? 16 + rnd() % 76 : rnd() % 300; break;
        case NETLINK_GENERIC: type = wireless ? nl80211_id : rnd() % 8 ? 16 + rnd() % 6 : rnd() % 1100; break;
        default: type = rnd() % 4 ? 18 + rnd() % 3 : rnd() % 64; break;
        }
        // With privileges only requests that read are sent: the run must
        // not take the devices it still needs down.
        if (privileged && proto == NETLINK_ROUTE && type >= 16 && ((type - 16) & 3) != 2)
            type = 16 + (((type - 16) & ~3) | 2);
        u16 flags = (rnd() % 8 ? NLM_F_REQUEST : 0) | (rnd() % 2 ? NLM_F_ACK : 0);
        if (rnd() % 4 == 0)
            flags |= NLM_F_DUMP & rnd();
        if (rnd() % 8 == 0)
            flags |= rnd() & 0xfc00;
        u32 len = 16 + body;
        switch (rnd() % 10) {
        case 0: len = rnd() % 16; break;
        case 1: len = 16 + body + 1 + rnd() % 200; break;
        case 2: len = rnd(); break;
        default: break;
        }
        nlmsghdr h = {len, type, flags, rnd(), 0};
        memcpy(msg, &h, 16);
        total += (16 + body + 3) & ~3;
    }
    return total > cap ? cap : total;
}

// Sends random requests to every netlink protocol with a kernel side and
// reads whatever comes back, dumps included; every answer must be well
// formed and the kernel must stay quiet.
int fuzz_netlink(int rounds, bool privileged)
{
    static u8 req[600];
    static u8 reply[16384];
    const int protos[] = {NETLINK_ROUTE, NETLINK_GENERIC, NETLINK_SOCK_DIAG};
    int fds[3];
    for (int i = 0; i < 3; i++) {
        fds[i] = nl_socket(protos[i]);
        CHECK(fds[i] >= 0);
    }
    for (int r = 0; r < rounds; r++) {
        int k = rnd() % 3;
        int len = random_request(req, 16 + rnd() % (sizeof(req) - 16), protos[k], privileged);
        int sent = nl_send(fds[k], req, len);
        CHECK(sent == len || sent == -EAGAIN);
        for (int reads = 0; reads < 4096; reads++) {
            int n = nl_recv(fds[k], reply, sizeof(reply));
            if (n == -EAGAIN)
                break;
            // A reply that did not fit the socket's queue shows as an error.
            if (n < 0)
                continue;
            if (!well_formed(reply, n)) {
                printf("    round %d: malformed reply of %d bytes\n", r, n);
                return 1;
            }
            replies++;
        }
    }
    for (int fd : fds)
        close(fd);
    return 0;
}

// The id of a generic netlink family by name, or 0.
u16 family_id(const char* name)
{
    static u8 buf[1024];
    int fd = nl_socket(NETLINK_GENERIC);
    if (fd < 0)
        return 0;
    int nlen = strlen(name) + 1;
    u16 alen = 4 + nlen;
    int len = 16 + 4 + ((alen + 3) & ~3);
    memset(buf, 0, len);
    nlmsghdr h = {(u32)len, 16, NLM_F_REQUEST, 1, 0};
    memcpy(buf, &h, 16);
    buf[16] = 3;  // get family
    buf[17] = 1;
    memcpy(buf + 20, &alen, 2);
    buf[22] = 2;  // family name
    memcpy(buf + 24, name, nlen);
    u16 id = 0;
    if (nl_send(fd, buf, len) == len) {
        for (int tries = 0; tries < 50 && !id; tries++) {
            int n = nl_recv(fd, buf, sizeof(buf));
            if (n == -EAGAIN) {
                struct {
                    long s, ns;
                } ms = {0, 1000000};
                sys(nr::nanosleep, (long)&ms, 0);
                continue;
            }
            if (n < 24 || buf[4] != 16)
                break;
            for (int at = 20; at + 6 <= n;) {
                u16 al, at_type;
                memcpy(&al, buf + at, 2);
                memcpy(&at_type, buf + at + 2, 2);
                if (al < 4)
                    break;
                if (at_type == 1 && al >= 6)
                    memcpy(&id, buf + at + 4, 2);
                at += (al + 3) & ~3;
            }
            break;
        }
    }
    close(fd);
    return id;
}

int test_netlink_fuzz()
{
    constexpr int ROUNDS = 3000;
    nl80211_id = family_id("nl80211");
    CHECK(nl80211_id >= 16);
    ifreq r = {};
    memcpy(r.name, "wtest0", 7);
    int fd = sock();
    if (sys(NR_IOCTL, fd, 0x8933, (long)&r) == 0)
        wireless_ifindex = r.ivalue;
    close(fd);
    CHECK(fuzz_netlink(ROUNDS, true) == 0);
    printf("netfuzz: %d replies to privileged requests\n", replies);
    // Without privileges every request kind is tried.
    pid_t pid = fork();
    if (pid == 0)
        exit_(sys(NR_SETRESUID, 1000, 1000, 1000) ? 100 : fuzz_netlink(ROUNDS, false));
    int status = -1;
    CHECK(pid > 0 && waitpid(pid, &status, 0) == pid && status == 0);
    printf("netfuzz: survived %d netlink requests\n", 2 * ROUNDS);
    return 0;
}

const utest::test_case cases[] = {
    {"storm", test_storm},
    {"netlink malformed", test_netlink_malformed},
    {"netlink fuzz", test_netlink_fuzz},
};

}  // namespace

int main(int, char**, char**)
{
    sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    return utest::run_cases("netfuzz", cases);
}
