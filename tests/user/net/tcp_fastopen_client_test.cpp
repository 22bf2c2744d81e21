// Fast Open from the connecting side over loopback: sends that open the
// connection, the SYN asking for a cookie or carrying data with one, what
// a non-blocking send reports, and the plain SYN that repeats a lost one.
// A raw TCP socket sees every segment loopback delivers.  Each case talks
// to an address of its own in 127/8, so that the cookies the metrics
// cache keeps per peer do not leak between cases.
#include "tcp_util.h"

namespace {

using namespace tcpt;

constexpr int MSG_FASTOPEN = 0x20000000, TCP_FASTOPEN = 23, EOPNOTSUPP = 122;
constexpr int TCPI_OPT_SYN_DATA = 0x20;
constexpr u8 TH_SYN = 0x02, TH_ACK = 0x10;
const char* const TFO_SYSCTL = "/proc/sys/net/ipv4/tcp_fastopen";

int sendto_fo(int fd, const void* buf, int len, u32 addr, u16 port, int flags = 0)
{
    sockaddr_in sa = sin(addr, port);
    return sys(NR_SENDTO, fd, (long)buf, len, flags | MSG_FASTOPEN, (long)&sa, sizeof(sa));
}

int listener_on(u32 addr, u16* port, int backlog, int fastopen_qlen)
{
    int l = tcp_socket();
    if (l < 0 || bind_to(l, addr, 0) || (fastopen_qlen && setopt(l, SOL_TCP, TCP_FASTOPEN, fastopen_qlen)) ||
        listen_(l, backlog))
        return -1;
    *port = local_port(l);
    return l;
}

u8 data[16384];

void fill_data(u32 seed)
{
    for (u32 i = 0; i < sizeof(data); i++)
        data[i] = pattern(i, seed);
}

// Reads exactly len bytes and compares them with data[from..].
bool read_data(int fd, int from, int len)
{
    static u8 in[16384];
    for (int got = 0; got < len;) {
        int n = recv_(fd, in + got, len - got);
        if (n <= 0) {
            printf("    recv after %d bytes: %d\n", got, n);
            return false;
        }
        got += n;
    }
    return !memcmp(in, data + from, len);
}

// A segment seen on loopback.
struct seg {
    u16 sport, dport;
    u8 flags;
    int payload;
    int fo_len;  // the Fast Open option's cookie length, -1 without one
    u8 cookie[16];
};

// Takes every segment the raw socket caught and keeps those of port.
int capture(int raw, u16 port, seg* out, int max)
{
    static u8 pkt[70000];
    int n, count = 0;
    while ((n = sys(NR_RECVFROM, raw, (long)pkt, sizeof(pkt), MSG_DONTWAIT, 0, 0)) > 0) {
        int ihl = (pkt[0] & 15) * 4;
        const u8* th = pkt + ihl;
        int doff = (th[12] >> 4) * 4;
        seg s = {};
        s.sport = (u16)(th[0] << 8 | th[1]);
        s.dport = (u16)(th[2] << 8 | th[3]);
        s.flags = th[13];
        s.payload = (pkt[2] << 8 | pkt[3]) - ihl - doff;
        s.fo_len = -1;
        for (int i = 20; i + 1 < doff;) {
            if (th[i] == 0)
                break;
            if (th[i] == 1) {
                i++;
                continue;
            }
            int len = th[i + 1];
            if (len < 2)
                break;
            if (th[i] == 254 && len >= 4 && th[i + 2] == 0xf9 && th[i + 3] == 0x89) {
                s.fo_len = len - 4;
                memcpy(s.cookie, th + i + 4, len - 4);
            }
            i += len;
        }
        if ((s.sport == port || s.dport == port) && count < max)
            out[count++] = s;
    }
    return count;
}

// The segments a connection from local port `from` sent with SYN, in order.
int syns_from(const seg* s, int n, u16 from, const seg** out, int max)
{
    int k = 0;
    for (int i = 0; i < n; i++)
        if (s[i].sport == from && (s[i].flags & (TH_SYN | TH_ACK)) == TH_SYN && k < max)
            out[k++] = &s[i];
    return k;
}

long netstat(const char* name) { return proc_counter("/proc/net/netstat", "TcpExt", name); }

// Connects once through a Fast Open listener so that the cache holds its
// cookie for addr; the cookie seen in the SYN-ACK goes to *cookie.
int fetch_cookie(u32 addr, u16 port, int listener, int raw, seg* cookie)
{
    int c = tcp_socket();
    CHECK(sendto_fo(c, data, 10, addr, port) == 10);
    u16 from = local_port(c);
    int a = accept_(listener);
    CHECK(a >= 0 && read_data(a, 0, 10));
    static seg s[64];
    int n = capture(raw, port, s, 64);
    bool got = false;
    for (int i = 0; i < n; i++)
        if (s[i].sport == port && s[i].dport == from && (s[i].flags & (TH_SYN | TH_ACK)) == (TH_SYN | TH_ACK)) {
            *cookie = s[i];
            got = true;
        }
    CHECK(got && cookie->fo_len == 8);
    utest::close(a);
    utest::close(c);
    return 0;
}

// With the client side off, a Fast Open send is refused and leaves the
// socket as it was.
int test_client_off()
{
    u32 to = ip(127, 0, 0, 2);
    u16 port;
    int l = listener_on(to, &port, 8, 0);
    CHECK(l >= 0);
    static const int settings[] = {0, 2};
    for (int setting : settings) {
        CHECK(write_sysctl(TFO_SYSCTL, setting) == 0);
        int c = tcp_socket();
        CHECK(sendto_fo(c, "x", 1, to, port) == -EOPNOTSUPP);
        CHECK(connect_to(c, to, port) == 0);
        int a = accept_(l);
        CHECK(a >= 0);
        utest::close(a);
        utest::close(c);
    }
    utest::close(l);
    return 0;
}

// Without a cookie for the peer the SYN asks for one and carries no data;
// the data follows the handshake and the send reports all of it.
int test_no_cookie_asks_for_one()
{
    CHECK(write_sysctl(TFO_SYSCTL, 1) == 0);
    fill_data(3);
    u32 to = ip(127, 0, 0, 3);
    u16 port;
    int l = listener_on(to, &port, 8, 0);
    CHECK(l >= 0);
    int raw = sock(AF_INET, SOCK_RAW, IPPROTO_TCP);
    CHECK(raw >= 0);
    long active = netstat("TCPFastOpenActive");

    int c = tcp_socket();
    CHECK(sendto_fo(c, data, 3000, to, port) == 3000);
    u16 from = local_port(c);
    int a = accept_(l);
    CHECK(a >= 0 && read_data(a, 0, 3000));

    static seg s[64];
    int n = capture(raw, port, s, 64);
    const seg* syn[4];
    CHECK(syns_from(s, n, from, syn, 4) == 1);
    CHECK(syn[0]->fo_len == 0 && syn[0]->payload == 0);
    CHECK(netstat("TCPFastOpenActive") == active);
    tcp_info info;
    CHECK(get_info(c, &info) == 0 && !(info.options & TCPI_OPT_SYN_DATA));
    utest::close(a);
    utest::close(c);
    utest::close(raw);
    utest::close(l);
    return 0;
}

// The cookie a Fast Open listener gave lets the next SYN carry the data,
// which the server reads from the child accept returns, once.
int test_cookie_carries_data()
{
    CHECK(write_sysctl(TFO_SYSCTL, 3) == 0);
    fill_data(4);
    u32 to = ip(127, 0, 0, 4);
    u16 port;
    int l = listener_on(to, &port, 8, 4);
    CHECK(l >= 0);
    int raw = sock(AF_INET, SOCK_RAW, IPPROTO_TCP);
    CHECK(raw >= 0);
    seg given;
    CHECK(fetch_cookie(to, port, l, raw, &given) == 0);

    long active = netstat("TCPFastOpenActive"), passive = netstat("TCPFastOpenPassive");
    int c = tcp_socket();
    CHECK(sendto_fo(c, data, 100, to, port) == 100);
    u16 from = local_port(c);
    int a = accept_(l);
    CHECK(a >= 0 && read_data(a, 0, 100));
    CHECK(shutdown_(c, 1) == 0);
    char more;
    CHECK(recv_(a, &more, 1) == 0);

    static seg s[64];
    int n = capture(raw, port, s, 64);
    const seg* syn[4];
    CHECK(syns_from(s, n, from, syn, 4) == 1);
    CHECK(syn[0]->payload == 100 && syn[0]->fo_len == 8 && !memcmp(syn[0]->cookie, given.cookie, 8));
    // Nothing else from the client carried data: the SYN-ACK took it all.
    for (int i = 0; i < n; i++)
        CHECK(s[i].sport != from || &s[i] == syn[0] || s[i].payload == 0);
    CHECK(netstat("TCPFastOpenActive") == active + 1);
    CHECK(netstat("TCPFastOpenPassive") == passive + 1);
    tcp_info info;
    CHECK(get_info(c, &info) == 0 && (info.options & TCPI_OPT_SYN_DATA));
    utest::close(a);
    utest::close(c);
    utest::close(raw);
    utest::close(l);
    return 0;
}

// A non-blocking send whose SYN took all the data reports it at once; one
// larger than the SYN's room reports what the SYN took, which on a
// 1500-byte path is 1420 bytes whatever the options, and the rest goes by
// later sends.
int test_nonblocking_reports_syn_bytes()
{
    CHECK(write_sysctl(TFO_SYSCTL, 3) == 0);
    fill_data(5);
    u32 to = ip(127, 0, 0, 5);
    u16 port;
    int l = listener_on(to, &port, 8, 4);
    CHECK(l >= 0);
    int raw = sock(AF_INET, SOCK_RAW, IPPROTO_TCP);
    CHECK(raw >= 0);
    seg given;
    CHECK(fetch_cookie(to, port, l, raw, &given) == 0);

    int c = tcp_socket();
    CHECK(sendto_fo(c, data, 200, to, port, MSG_DONTWAIT) == 200);
    int a = accept_(l);
    CHECK(a >= 0 && read_data(a, 0, 200));
    utest::close(a);
    utest::close(c);

    struct {
        char name[16];
        int mtu;
        char pad[12];
    } r = {{'l', 'o'}, 1500, {}};
    constexpr unsigned SIOCSIFMTU = 0x8922;
    CHECK(sys(NR_IOCTL, raw, SIOCSIFMTU, (long)&r) == 0);
    c = tcp_socket();
    int sent = sendto_fo(c, data, 10000, to, port, MSG_DONTWAIT);
    r.mtu = 65536;
    sys(NR_IOCTL, raw, SIOCSIFMTU, (long)&r);
    CHECK(sent == 1420);
    a = accept_(l);
    CHECK(a >= 0 && read_data(a, 0, 1420));
    struct {
        int fd;
        short events, revents;
    } pfd = {c, 4, 0};
    CHECK(sys(NR_POLL, (long)&pfd, 1, 5000) == 1 && (pfd.revents & 4));
    CHECK(send_(c, data + 1420, 10000 - 1420) == 10000 - 1420);
    CHECK(read_data(a, 1420, 10000 - 1420));
    utest::close(a);
    utest::close(c);
    utest::close(raw);
    utest::close(l);
    return 0;
}

// A Fast Open SYN that the listener drops (its accept queue is full) is
// repeated as a plain SYN: no data, no option.
int test_lost_syn_repeated_plain()
{
    CHECK(write_sysctl(TFO_SYSCTL, 3) == 0);
    fill_data(6);
    u32 to = ip(127, 0, 0, 6);
    u16 fo_port, port;
    int fl = listener_on(to, &fo_port, 8, 4);
    int l = listener_on(to, &port, 0, 0);
    CHECK(fl >= 0 && l >= 0);
    int raw = sock(AF_INET, SOCK_RAW, IPPROTO_TCP);
    CHECK(raw >= 0);
    seg given;
    CHECK(fetch_cookie(to, fo_port, fl, raw, &given) == 0);

    // One connection fills the accept queue; two more wait unaccepted as
    // young requests, and from then on SYNs are dropped.
    int fill[3];
    for (int i = 0; i < 3; i++) {
        fill[i] = tcp_socket();
        CHECK(sys(NR_FCNTL, fill[i], F_SETFL, O_NONBLOCK) == 0);
        int r = connect_to(fill[i], to, port);
        CHECK(r == 0 || r == -EINPROGRESS);
        sleep_ms(20);
    }
    long overflows = netstat("ListenOverflows");
    int c = tcp_socket();
    CHECK(sendto_fo(c, data, 100, to, port, MSG_DONTWAIT) == 100);
    u16 from = local_port(c);
    sleep_ms(20);
    CHECK(netstat("ListenOverflows") > overflows);
    // The SYN is repeated after the initial timeout of a second.
    sleep_ms(1300);

    static seg s[128];
    int n = capture(raw, port, s, 128);
    const seg* syn[4];
    CHECK(syns_from(s, n, from, syn, 4) >= 2);
    CHECK(syn[0]->payload == 100 && syn[0]->fo_len == 8);
    CHECK(syn[1]->payload == 0 && syn[1]->fo_len == -1);
    utest::close(c);
    for (int fd : fill)
        utest::close(fd);
    utest::close(raw);
    utest::close(l);
    utest::close(fl);
    return 0;
}

constexpr utest::test_case cases[] = {
    {"client off", test_client_off},
    {"no cookie asks for one", test_no_cookie_asks_for_one},
    {"cookie carries data", test_cookie_carries_data},
    {"non-blocking reports syn bytes", test_nonblocking_reports_syn_bytes},
    {"lost syn repeated plain", test_lost_syn_repeated_plain},
};

}  // namespace

int main(int, char**, char**)
{
    sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    // Loopback up; it takes 127.0.0.1/8 by itself.
    int fd = sock(AF_INET, SOCK_DGRAM, 0);
    struct {
        char name[16];
        short flags;
        char pad[14];
    } r = {{'l', 'o'}, 1, {}};
    sys(NR_IOCTL, fd, 0x8914, (long)&r);
    utest::close(fd);
    return utest::run_cases("tcp fastopen", cases);
}
