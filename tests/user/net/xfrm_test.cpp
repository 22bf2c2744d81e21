// IPsec as user space reaches it: the sysctls, the per-socket policy
// option (no key manager is built in, so every well-formed request is
// refused until a module registers one), ESP carried in UDP on
// encapsulating sockets, and datagrams over loopback with IPsec switched
// on for it.
#include "../rt/utest.h"

namespace {

using utest::close;
using utest::open;
using utest::slurp;
using u8 = unsigned char;
using u16 = unsigned short;

constexpr long NR_IOCTL = 4054, NR_SOCKET = 4183, NR_BIND = 4169, NR_SENDTO = 4180, NR_RECVFROM = 4176,
               NR_SETSOCKOPT = 4181, NR_DELETE_MODULE = 4129, NR_FINIT_MODULE = 4348,
               NR_SETUID = 4023;
constexpr int AF_INET = 2, SOCK_DGRAM = 1, SOL_IP = 0, SOL_UDP = 17, IP_IPSEC_POLICY = 16, IP_XFRM_POLICY = 17, UDP_ENCAP = 100,
              MSG_DONTWAIT = 0x40;
constexpr int EFAULT = 14, EINVAL = 22, EAGAIN = 11, EMSGSIZE = 97, EPERM = 1;
constexpr unsigned SIOCSIFFLAGS = 0x8914;

struct sockaddr_in {
    u16 family, port;
    u32 addr;
    u8 zero[8];
};
struct ifreq {
    char name[16];
    short flags;
    char pad[14];
};

constexpr u32 LOCALHOST = 0x0100007f;
constexpr u16 be16(u16 v) { return (u16)(v << 8 | v >> 8); }
sockaddr_in sin(u32 addr, u16 port) { return sockaddr_in{AF_INET, be16(port), addr, {}}; }

u8 page[8192];

bool read_is(const char* path, const char* want)
{
    char buf[64];
    if (slurp(path, buf, sizeof(buf)) < 0)
        return false;
    return !strcmp(buf, want);
}

int write_text(const char* path, const char* text)
{
    int fd = open(path, utest::O_WRONLY);
    if (fd < 0)
        return fd;
    int n = write(fd, text, strlen(text));
    close(fd);
    return n;
}

int udp_socket(u16 port)
{
    int fd = sys(NR_SOCKET, AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return fd;
    sockaddr_in sa = sin(LOCALHOST, port);
    if (sys(NR_BIND, fd, (long)&sa, sizeof(sa)) < 0)
        return -1;
    return fd;
}

int send_to(int fd, u16 port, const u8* data, int len)
{
    sockaddr_in sa = sin(LOCALHOST, port);
    return sys(NR_SENDTO, fd, (long)data, len, 0, (long)&sa, sizeof(sa));
}

int receive(int fd) { return sys(NR_RECVFROM, fd, (long)page, sizeof(page), MSG_DONTWAIT, 0, 0); }

int lo_up()
{
    int fd = sys(NR_SOCKET, AF_INET, SOCK_DGRAM, 0);
    ifreq r = {};
    r.name[0] = 'l', r.name[1] = 'o';
    r.flags = 1;
    int err = sys(NR_IOCTL, fd, SIOCSIFFLAGS, (long)&r);
    close(fd);
    return err;
}

int test_sysctls()
{
    CHECK(read_is("/proc/sys/net/core/xfrm_larval_drop", "1\n"));
    CHECK(read_is("/proc/sys/net/core/xfrm_acq_expires", "30\n"));
    CHECK(read_is("/proc/sys/net/core/xfrm_aevent_etime", "10\n"));
    CHECK(read_is("/proc/sys/net/core/xfrm_aevent_rseqth", "2\n"));
    CHECK(read_is("/proc/sys/net/ipv4/xfrm4_gc_thresh", "1024\n"));
    CHECK(write_text("/proc/sys/net/ipv4/xfrm4_gc_thresh", "2048\n") == 5);
    CHECK(read_is("/proc/sys/net/ipv4/xfrm4_gc_thresh", "2048\n"));
    CHECK(write_text("/proc/sys/net/core/xfrm_larval_drop", "0\n") == 2);
    CHECK(read_is("/proc/sys/net/core/xfrm_larval_drop", "0\n"));
    CHECK(write_text("/proc/sys/net/core/xfrm_larval_drop", "1\n") == 2);
    CHECK(write_text("/proc/sys/net/ipv4/xfrm4_gc_thresh", "1024\n") == 5);
    return 0;
}

int test_policy_option()
{
    int fd = sys(NR_SOCKET, AF_INET, SOCK_DGRAM, 0);
    CHECK(fd >= 0);
    struct {
        const void* data;
        long len;
        int err;
    } cases[] = {
        {page, 4097, -EMSGSIZE},
        {page, 0, -EMSGSIZE},
        {page, 64, -EINVAL},
        {page, 4096, -EINVAL},
        {(const void*)16, 64, -EFAULT},
    };
    const int opts[] = {IP_IPSEC_POLICY, IP_XFRM_POLICY};
    for (int opt : opts) {
        for (auto& c : cases) {
            int err = sys(NR_SETSOCKOPT, fd, SOL_IP, opt, (long)c.data, c.len);
            if (err != c.err)
                printf("    option %d length %ld: %d, not %d\n", opt, c.len, err, c.err);
            CHECK(err == c.err);
        }
    }
    // Both options need network administration rights.
    pid_t pid = fork();
    if (pid == 0) {
        if (sys(NR_SETUID, 1000) != 0)
            exit_(1);
        int a = sys(NR_SETSOCKOPT, fd, SOL_IP, IP_IPSEC_POLICY, (long)page, 64);
        int b = sys(NR_SETSOCKOPT, fd, SOL_IP, IP_XFRM_POLICY, (long)page, 64);
        exit_(a == -EPERM && b == -EPERM ? 0 : 2);
    }
    int st = -1;
    CHECK(pid > 0 && waitpid(pid, &st, 0) == pid && st == 0);
    close(fd);
    return 0;
}

// A receiver with an encapsulation type keeps IKE datagrams, swallows
// keepalives and hands ESP to IPsec, which finds no association for it.
int test_udp_encapsulation()
{
    CHECK(lo_up() == 0);
    int rx = udp_socket(4500);
    int tx = udp_socket(4501);
    CHECK(rx >= 0 && tx >= 0);
    u8 data[32] = {};
    struct {
        int type;
        u8 first;  // first byte of the payload; the rest is zero
        int len;
        bool delivered;
    } cases[] = {
        {0, 0xff, 1, true},
        {2, 0xff, 1, false},
        {1, 0xff, 1, false},
        {2, 0, 12, true},       // IKE: a zero first word
        {2, 0x11, 12, false},   // ESP
        {2, 0x11, 8, true},     // too short for ESP
        {1, 0, 16, true},       // marker and 8 bytes
        {1, 0, 17, false},      // marker and ESP
        {1, 0x11, 20, true},    // no marker
    };
    for (auto& c : cases) {
        CHECK(sys(NR_SETSOCKOPT, rx, SOL_UDP, UDP_ENCAP, (long)&c.type, sizeof(int)) == 0);
        data[0] = c.first;
        if (c.type == 1 && c.len == 17)
            data[8] = 0x22;
        else
            data[8] = 0;
        CHECK(send_to(tx, 4500, data, c.len) == c.len);
        int n = receive(rx);
        if (c.delivered) {
            CHECK(n == c.len);
            CHECK(page[0] == c.first);
        } else {
            CHECK(n == -EAGAIN);
        }
    }
    close(rx);
    close(tx);
    return 0;
}

// IPsec switched on for loopback: with no policy installed every datagram
// still arrives.
int test_loopback_traffic()
{
    CHECK(lo_up() == 0);
    CHECK(write_text("/proc/sys/net/ipv4/conf/lo/disable_xfrm", "0\n") == 2);
    CHECK(write_text("/proc/sys/net/ipv4/conf/lo/disable_policy", "0\n") == 2);
    int rx = udp_socket(4600);
    int tx = udp_socket(4601);
    CHECK(rx >= 0 && tx >= 0);
    u8 data[100];
    for (int i = 0; i < 100; i++)
        data[i] = (u8)i;
    const int lens[] = {1, 64, 100};
    for (int len : lens) {
        CHECK(send_to(tx, 4600, data, len) == len);
        CHECK(receive(rx) == len);
        CHECK(!memcmp(page, data, len));
    }
    CHECK(write_text("/proc/sys/net/ipv4/conf/lo/disable_xfrm", "1\n") == 2);
    CHECK(write_text("/proc/sys/net/ipv4/conf/lo/disable_policy", "1\n") == 2);
    close(rx);
    close(tx);
    return 0;
}

// The record the test key manager (module xfrm_testkm) compiles into a
// per-socket policy.
struct option_record {
    u32 magic, dir, action, templates;
    u16 dport, pad;
};
constexpr u32 RECORD_MAGIC = 0x6b6d7831;

int set_policy(int fd, u32 dir, u32 action, u32 templates, u16 dport = 0)
{
    option_record r = {RECORD_MAGIC, dir, action, templates, dport, 0};
    return sys(NR_SETSOCKOPT, fd, SOL_IP, IP_XFRM_POLICY, (long)&r, sizeof(r));
}

// Socket policies through a key manager loaded as a module: a flow that
// needs an association the manager cannot negotiate is refused with
// -EAGAIN, a blocking policy with -EPERM, and an inbound policy drops
// datagrams that were not transformed.
int test_key_manager()
{
    CHECK(lo_up() == 0);
    int mod = open("/lib/modules/xfrm_testkm.ko", utest::O_RDONLY);
    CHECK(mod >= 0);
    CHECK(sys(NR_FINIT_MODULE, mod, (long)"", 0) == 0);
    close(mod);

    int rx = udp_socket(4700);
    int tx = udp_socket(4701);
    CHECK(rx >= 0 && tx >= 0);
    u8 data[8] = {1, 2, 3, 4, 5, 6, 7, 8};

    option_record bad = {RECORD_MAGIC ^ 1, 1, 0, 1, 0, 0};
    CHECK(sys(NR_SETSOCKOPT, tx, SOL_IP, IP_XFRM_POLICY, (long)&bad, sizeof(bad)) == -EINVAL);
    CHECK(sys(NR_SETSOCKOPT, tx, SOL_IP, IP_XFRM_POLICY, (long)&bad, 8) == -EINVAL);

    CHECK(set_policy(tx, 1, 0, 1) == 0);
    CHECK(send_to(tx, 4700, data, 8) == -EAGAIN);
    CHECK(set_policy(tx, 1, 1, 0) == 0);
    CHECK(send_to(tx, 4700, data, 8) == -EPERM);
    // A policy for another port leaves this flow alone.
    CHECK(set_policy(tx, 1, 0, 1, 9999) == 0);
    CHECK(send_to(tx, 4700, data, 8) == 8);
    CHECK(receive(rx) == 8);
    CHECK(set_policy(tx, 1, 0, 0) == 0);
    CHECK(send_to(tx, 4700, data, 8) == 8);
    CHECK(receive(rx) == 8);

    CHECK(set_policy(rx, 0, 0, 1) == 0);
    CHECK(send_to(tx, 4700, data, 8) == 8);
    CHECK(receive(rx) == -EAGAIN);
    CHECK(set_policy(rx, 0, 0, 0) == 0);
    CHECK(send_to(tx, 4700, data, 8) == 8);
    CHECK(receive(rx) == 8);

    close(rx);
    close(tx);
    CHECK(sys(NR_DELETE_MODULE, (long)"xfrm_testkm", 0) == 0);
    int fd = udp_socket(4702);
    CHECK(set_policy(fd, 1, 0, 1) == -EINVAL);
    close(fd);
    return 0;
}

constexpr utest::test_case cases[] = {
    {"sysctls", test_sysctls},
    {"policy option", test_policy_option},
    {"udp encapsulation", test_udp_encapsulation},
    {"loopback traffic", test_loopback_traffic},
    {"key manager", test_key_manager},
};

}  // namespace

int main(int, char**, char**)
{
    sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    return utest::run_cases("xfrm", cases);
}
