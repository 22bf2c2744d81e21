// Control records handed to sendmsg, by root and by an unprivileged user:
// chains whose lengths wrap, step back or pad to nothing are refused with
// EINVAL by every socket that parses records (UDP, raw, ping, Unix,
// netlink), and nothing of them is queued; sound chains still send. Packet
// sockets take no records and send as before. Each call runs in a child
// of its own that must end within two seconds: a walk that loops in the
// kernel fails the run instead of stopping the machine.
#include "../rt/utest.h"

namespace {

using u8 = unsigned char;
using u16 = unsigned short;

constexpr long NR_SOCKET = 4183, NR_BIND = 4169, NR_SENDMSG = 4179, NR_RECVFROM = 4176, NR_SOCKETPAIR = 4184,
               NR_IOCTL = 4054, NR_SETGROUPS = 4081, NR_SETRESUID = 4185, NR_SETRESGID = 4190,
               NR_GETUID = 4024, NR_GETGID = 4047, NR_NANOSLEEP = 4166;
constexpr int EPERM = 1, EAGAIN = 11, EINVAL = 22;
constexpr int AF_UNIX = 1, AF_INET = 2, AF_NETLINK = 16, AF_PACKET = 17;
constexpr int SOCK_DGRAM = 1, SOCK_STREAM = 2, SOCK_RAW = 3;
constexpr int IPPROTO_ICMP = 1, SOL_IP = 0, IP_RETOPTS = 7, IP_PKTINFO = 8;
constexpr int SOL_SOCKET = 0xffff, SCM_RIGHTS = 1, SCM_CREDENTIALS = 2;
constexpr int MSG_DONTWAIT = 0x40;
constexpr unsigned SIOCSIFFLAGS = 0x8914, SIOCGIFINDEX = 0x8933;
constexpr u16 SINK_PORT = 5555;

struct sockaddr_in {
    u16 family, port;
    u32 addr;
    u8 zero[8];
};
struct sockaddr_ll {
    u16 family, protocol;
    int ifindex;
    u16 hatype;
    u8 pkttype, halen, addr[8];
};
struct sockaddr_nl {
    u16 family, pad;
    u32 pid, groups;
};
struct ifreq {
    char name[16];
    int value;
    u8 pad[12];
};
struct iovec {
    const void* base;
    size_t len;
};
struct msghdr {
    const void* name;
    int namelen;
    iovec* iov;
    size_t iovlen;
    void* control;
    size_t controllen;
    unsigned flags;
};
struct timespec {
    long sec, nsec;
};

constexpr u16 be16(u16 v) { return (u16)(v << 8 | v >> 8); }
constexpr u32 LOOPBACK = 0x0100007f;

int ioc(int fd, unsigned cmd, void* arg) { return sys(NR_IOCTL, fd, cmd, (long)arg); }

ifreq lo_request()
{
    ifreq r = {};
    memcpy(r.name, "lo", 3);
    return r;
}

// A socket to send from, where its datagrams go, a payload it accepts and
// the descriptor that receives them (-1 where the test does not look).
struct endpoint {
    int fd = -1, sink = -1;
    const void* payload = "cmsg test payload";
    size_t len = 17;
    union {
        sockaddr_in in;
        sockaddr_ll ll;
        sockaddr_nl nl;
    } to = {};
    int tolen = 0;
};

// Families differ in what they make of records: IPv4 parses its own level
// and skips the rest, Unix and netlink parse the socket level and skip the
// rest, packet sockets take none.
enum class parser : u8 { ipv4, scm, none };

struct family {
    const char* name;
    parser kind;
    bool privileged;  // nobody may not open it
    int (*open)(endpoint&);
};

const u8 echo_request[8] = {8, 0, 0xf7, 0xff, 0, 0, 0, 0};

void to_loopback(endpoint& e, u16 port)
{
    e.to.in = {AF_INET, be16(port), LOOPBACK, {}};
    e.tolen = sizeof(sockaddr_in);
}

int open_udp(endpoint& e)
{
    e.sink = sys(NR_SOCKET, AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at = {AF_INET, be16(SINK_PORT), LOOPBACK, {}};
    if (e.sink < 0 || sys(NR_BIND, e.sink, (long)&at, sizeof(at)))
        return -1000;
    to_loopback(e, SINK_PORT);
    return e.fd = sys(NR_SOCKET, AF_INET, SOCK_DGRAM, 0);
}

int open_icmp(endpoint& e, int type)
{
    to_loopback(e, 0);
    e.payload = echo_request;
    e.len = sizeof(echo_request);
    return e.fd = sys(NR_SOCKET, AF_INET, type, IPPROTO_ICMP);
}
int open_raw(endpoint& e) { return open_icmp(e, SOCK_RAW); }
int open_ping(endpoint& e) { return open_icmp(e, SOCK_DGRAM); }

int open_unix(endpoint& e, int type)
{
    int sv[2];
    int err = sys(NR_SOCKETPAIR, AF_UNIX, type, 0, (long)sv);
    if (err)
        return err;
    e.sink = sv[1];
    return e.fd = sv[0];
}
int open_unix_dgram(endpoint& e) { return open_unix(e, SOCK_DGRAM); }
int open_unix_stream(endpoint& e) { return open_unix(e, SOCK_STREAM); }

int open_netlink(endpoint& e)
{
    // A no-op message to the kernel.
    static const u32 noop[4] = {16, 1, 0, 0};
    e.payload = noop;
    e.len = sizeof(noop);
    e.to.nl = {AF_NETLINK, 0, 0, 0};
    e.tolen = sizeof(sockaddr_nl);
    return e.fd = sys(NR_SOCKET, AF_NETLINK, SOCK_RAW, 0);
}

int open_packet(endpoint& e)
{
    int fd = sys(NR_SOCKET, AF_PACKET, SOCK_DGRAM, be16(0x0800));
    if (fd < 0)
        return fd;
    ifreq r = lo_request();
    if (ioc(fd, SIOCGIFINDEX, &r))
        return -1000;
    e.to.ll = {AF_PACKET, be16(0x0800), r.value, 0, 0, 6, {}};
    e.tolen = sizeof(sockaddr_ll);
    e.payload = "\x45\x00\x00\x14\x00\x00\x00\x00\x40\xfd\x00\x00\x7f\x00\x00\x01\x7f\x00\x00\x01";
    e.len = 20;
    return e.fd = fd;
}

constexpr family families[] = {
    {"udp", parser::ipv4, false, open_udp},
    {"raw", parser::ipv4, true, open_raw},
    {"ping", parser::ipv4, false, open_ping},
    {"unix-dgram", parser::scm, false, open_unix_dgram},
    {"unix-stream", parser::scm, false, open_unix_stream},
    {"netlink", parser::scm, false, open_netlink},
    {"packet", parser::none, true, open_packet},
};

// A control buffer of up to five records, each given by its length word,
// level, type and up to three data words, laid out as the lengths say: a
// record starts where the previous one's aligned length ends, as long as
// that lies inside the buffer.
struct record {
    u32 len;
    int level, type;
    u32 data[3] = {};
};
constexpr u32 SELF = 0xfffffff0;  // stands for the caller's pid, uid or gid in a credentials record

struct chain {
    const char* name;
    u32 controllen;
    record recs[5];
    // What sendmsg returns for a family that parses IPv4 records and for
    // one that parses socket-level records: 0 for a send of the payload.
    int ipv4, scm;
};

constexpr record creds = {24, SOL_SOCKET, SCM_CREDENTIALS, {SELF, SELF, SELF}};

const chain chains[] = {
    // The reported chain: the second record's length takes the walk back
    // to the first, as often as it likes.
    {"steps back to the start", 64, {{12, SOL_SOCKET, SCM_RIGHTS}, {0xfffffff4, SOL_SOCKET, SCM_RIGHTS}}, -EINVAL,
     -EINVAL},
    {"options of a wrapped length", 64, {{12, SOL_SOCKET, SCM_RIGHTS}, {0xfffffff4, SOL_IP, IP_RETOPTS}}, -EINVAL,
     -EINVAL},
    {"steps back past credentials", 64, {creds, {0xffffffe8, SOL_SOCKET, SCM_CREDENTIALS}}, -EINVAL, -EINVAL},
    // Lengths whose alignment wraps to nothing: the walk would stay put.
    {"pads to nothing", 64, {creds, {0xfffffffd, SOL_SOCKET, 99}}, -EINVAL, -EINVAL},
    {"pads to nothing at the start", 64, {{0xffffffff, SOL_IP, IP_PKTINFO}}, -EINVAL, -EINVAL},
    {"ip level, steps back", 64, {{24, SOL_IP, IP_PKTINFO, {0, LOOPBACK, LOOPBACK}}, {0xffffffe8, SOL_IP, 99}},
     -EINVAL, -EINVAL},
    {"runs past the end", 64, {creds, {41, SOL_SOCKET, SCM_CREDENTIALS}}, -EINVAL, -EINVAL},
    {"shorter than its header", 64, {creds, {11, SOL_IP, IP_PKTINFO}}, -EINVAL, -EINVAL},
    // Sound chains: an unaligned length steps to the next aligned record,
    // and the whole buffer may be records.
    {"credentials", 24, {creds}, 0, 0},
    {"credentials and packet info", 48, {creds, {24, SOL_IP, IP_PKTINFO, {0, LOOPBACK, LOOPBACK}}}, 0, 0},
    {"credentials after an unaligned record", 40, {{13, SOL_IP, 99}, creds}, -EINVAL, 0},
    {"options after an unaligned record", 32, {{13, SOL_SOCKET, 99}, {16, SOL_IP, IP_RETOPTS, {0x00010101}}}, 0,
     -EINVAL},
};

u8 control[64] __attribute__((aligned(4)));

void build(const chain& c)
{
    memset(control, 0, sizeof(control));
    u32 id[3] = {(u32)getpid(), (u32)sys(NR_GETUID), (u32)sys(NR_GETGID)};
    u32 at = 0;
    for (const record& r : c.recs) {
        if (!r.len || at + 12 > sizeof(control))
            break;
        u32 words[6] = {r.len, (u32)r.level, (u32)r.type};
        for (int i = 0; i < 3; i++)
            words[3 + i] = r.data[i] == SELF ? id[i] : r.data[i];
        u32 n = sizeof(control) - at < sizeof(words) ? sizeof(control) - at : sizeof(words);
        memcpy(control + at, words, n);
        at += (r.len + 3) & ~3u;
    }
}

int expected(const family& f, const chain& c)
{
    switch (f.kind) {
    case parser::ipv4:
        return c.ipv4;
    case parser::scm:
        return c.scm;
    case parser::none:
        break;
    }
    return 0;
}

// One sendmsg of a chain on a fresh socket; 0 when it gave what it should
// and the receiving end holds exactly what was sent.
int send_one(const family& f, const chain& c, bool nobody)
{
    endpoint e;
    int fd = f.open(e);
    if (nobody && f.privileged)
        return fd == -EPERM ? 0 : 1;
    if (fd < 0) {
        printf("    %s: no socket (%d)\n", f.name, fd);
        return 2;
    }
    build(c);
    iovec iov = {e.payload, e.len};
    msghdr m = {e.tolen ? &e.to : nullptr, e.tolen, &iov, 1, control, c.controllen, 0};
    int want = expected(f, c);
    int got = sys(NR_SENDMSG, fd, (long)&m, 0);
    if (got != (want ? want : (int)e.len)) {
        printf("    %s, %s: sendmsg gave %d\n", f.name, c.name, got);
        return 3;
    }
    if (e.sink >= 0) {
        static char buf[64];
        int n = sys(NR_RECVFROM, e.sink, (long)buf, sizeof(buf), MSG_DONTWAIT, 0, 0);
        if (n != (want ? -EAGAIN : (int)e.len)) {
            printf("    %s, %s: the receiver read %d\n", f.name, c.name, n);
            return 4;
        }
    }
    return 0;
}

// Runs each chain on each family in a child; a child that has not ended
// after two seconds is stuck in the kernel, and the run ends there, while
// a processor is left to report it.  Returns the number of failures.
int run_all(bool nobody)
{
    int failed = 0;
    for (const family& f : families) {
        for (const chain& c : chains) {
            pid_t pid = fork();
            if (pid == 0)
                exit_(send_one(f, c, nobody));
            int status = -1;
            int waited = 0;
            while (pid > 0 && waited < 200 && waitpid(pid, &status, 1 /* WNOHANG */) == 0) {
                timespec t = {0, 10000000};
                sys(NR_NANOSLEEP, (long)&t, 0);
                waited++;
            }
            if (waited == 200) {
                printf("cmsg %s: %s, %s: stuck in the kernel\n", nobody ? "nobody" : "root", f.name, c.name);
                exit_(99);
            }
            if (status) {
                printf("cmsg %s: %s, %s: FAILED (status 0x%x)\n", nobody ? "nobody" : "root", f.name, c.name,
                       status);
                failed++;
            }
        }
    }
    printf("cmsg %s: %d failed\n", nobody ? "nobody" : "root", failed);
    return failed;
}

int write_file(const char* path, const char* text)
{
    int fd = utest::open(path, utest::O_WRONLY);
    if (fd < 0)
        return fd;
    int n = write(fd, text, strlen(text));
    utest::close(fd);
    return n;
}

}  // namespace

int main(int, char**, char**)
{
    if (sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0))
        return 100;
    // Loopback up, and ICMP datagram sockets open to every group.
    int fd = sys(NR_SOCKET, AF_INET, SOCK_DGRAM, 0);
    ifreq r = lo_request();
    r.value = 1;
    if (fd < 0 || ioc(fd, SIOCSIFFLAGS, &r) || write_file("/proc/sys/net/ipv4/ping_group_range", "0 2147483647") < 0)
        return 101;
    utest::close(fd);

    int failed = run_all(false);
    // The unprivileged run goes in a child: a stuck call there ends it
    // with status 99, which ends the test at once.
    pid_t pid = fork();
    if (pid == 0) {
        if (sys(NR_SETGROUPS, 0, 0) || sys(NR_SETRESGID, 65534, 65534, 65534) ||
            sys(NR_SETRESUID, 65534, 65534, 65534))
            exit_(102);
        exit_(run_all(true));
    }
    int status = -1;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || status)
        failed++;
    if (wifexited(status) && wexitstatus(status) == 99)
        return 99;
    printf("cmsg tests: %s\n", failed ? "FAILED" : "all passed");
    return failed;
}
