// TCP cookie transactions and the IP options a listener echoes, over
// loopback with the segments seen on a raw socket: the socket option and
// its refusals, a connection where both ends exchange cookies in the SYN
// and SYN-ACK, a listener's constant payload, and the record-route and
// source-route options of a SYN coming back on the SYN-ACK and on the
// connection's segments, also when the SYN was answered with a SYN cookie.
#include "tcp_util.h"

namespace {

using namespace tcpt;
using utest::close;

constexpr int TCP_COOKIE_TRANSACTIONS = 15, SOL_IP = 0, IP_HDRINCL = 3, IP_OPTIONS = 4;
constexpr int COOKIE_IN_ALWAYS = 1, COOKIE_OUT_NEVER = 2, S_DATA_IN = 4;
constexpr u8 SYN = 0x02, ACK = 0x10;

struct cookie_opt {
    u16 flags;
    u8 pad;
    u8 cookie_desired;
    u16 s_data_desired;
    u16 used;
    u8 value[536];
};
static_assert(sizeof(cookie_opt) == 544);

int set_ct(int fd, const cookie_opt& c, int len = sizeof(cookie_opt))
{
    return sys(NR_SETSOCKOPT, fd, SOL_TCP, TCP_COOKIE_TRANSACTIONS, (long)&c, len);
}
int get_ct(int fd, cookie_opt* c, int* len)
{
    return sys(NR_GETSOCKOPT, fd, SOL_TCP, TCP_COOKIE_TRANSACTIONS, (long)c, (long)len);
}
cookie_opt ct(u16 flags, u8 desired, u16 s_data = 0, const char* payload = nullptr)
{
    cookie_opt c = {};
    c.flags = flags;
    c.cookie_desired = desired;
    c.s_data_desired = s_data;
    if (payload) {
        c.used = strlen(payload);
        memcpy(c.value, payload, c.used);
    }
    return c;
}

// One captured IPv4 packet.
struct packet {
    u8 b[1600];
    int n;
    int ihl() const { return (b[0] & 15) * 4; }
    const u8* th() const { return b + ihl(); }
    u16 sport() const { return th()[0] << 8 | th()[1]; }
    u16 dport() const { return th()[2] << 8 | th()[3]; }
    u8 flags() const { return th()[13]; }
    int doff() const { return (th()[12] >> 4) * 4; }
    int data_len() const { return n - ihl() - doff(); }
    // The TCP option of that kind: its bytes from the kind on, or null.
    const u8* tcp_option(u8 kind) const
    {
        const u8* p = th() + 20;
        const u8* end = th() + doff();
        while (p < end && *p) {
            if (*p == 1) {
                p++;
                continue;
            }
            if (p + 1 >= end || p[1] < 2)
                return nullptr;
            if (*p == kind)
                return p;
            p += p[1];
        }
        return nullptr;
    }
    // The IP option of that kind, or null.
    const u8* ip_option(u8 kind) const
    {
        for (int i = 20; i < ihl();) {
            if (b[i] == 0)
                break;
            if (b[i] == 1) {
                i++;
                continue;
            }
            if (b[i] == kind)
                return b + i;
            i += b[i + 1] ? b[i + 1] : 1;
        }
        return nullptr;
    }
};

// Every TCP segment on loopback passes a raw TCP socket once.
int open_capture()
{
    int raw = sock(AF_INET, SOCK_RAW, IPPROTO_TCP);
    if (raw >= 0)
        set_timeout(raw, 100);
    return raw;
}

// Segments as they leave, on a packet socket: a reply that loopback
// cannot deliver (a source route through loopback addresses) is still
// seen.
int open_tap()
{
    int tap = sock(17, SOCK_DGRAM, be16(0x0800));
    if (tap >= 0)
        set_timeout(tap, 100);
    return tap;
}

// The next captured segment from port sport to port dport (0: any) with
// the flags `want` (under mask) and, with data, carrying data; false when
// none came.
bool capture(int raw, u16 sport, u16 dport, u8 mask, u8 want, packet* p, bool data = false)
{
    for (int i = 0; i < 200; i++) {
        p->n = sys(NR_RECVFROM, raw, (long)p->b, sizeof(p->b), 0, 0, 0);
        if (p->n <= 0)
            return false;
        if (p->n >= p->ihl() + 20 && (!sport || p->sport() == sport) && (!dport || p->dport() == dport) &&
            (p->flags() & mask) == want && (!data || p->data_len() > 0))
            return true;
    }
    return false;
}

int fcntl_nonblock(int fd) { return sys(NR_FCNTL, fd, F_SETFL, O_NONBLOCK); }

int listener(u16 port, int backlog = 8)
{
    int l = tcp_socket();
    if (l < 0 || setopt(l, SOL_SOCKET, SO_REUSEADDR, 1) || bind_to(l, ip(127, 0, 0, 1), port) || listen_(l, backlog))
        return -1;
    return l;
}

// Sends `what` on a and reads it whole on b.
bool pass(int a, int b, const char* what)
{
    int n = strlen(what);
    char buf[64] = {};
    if (send_(a, what, n) != n)
        return false;
    return recv_(b, buf, n, MSG_WAITALL) == n && !memcmp(buf, what, n);
}

int test_option_set_get()
{
    int fd = tcp_socket();
    CHECK(fd >= 0);
    cookie_opt c = {};
    int len = sizeof(c);
    memset(&c, 0x5a, sizeof(c));
    CHECK(get_ct(fd, &c, &len) == 0 && len == (int)sizeof(c));
    CHECK(c.flags == 0 && c.cookie_desired == 0 && c.s_data_desired == 0 && c.used == 0 && c.value[0] == 0);
    len = sizeof(c) - 1;
    CHECK(get_ct(fd, &c, &len) == -EINVAL);
    CHECK(set_ct(fd, ct(0, 8), sizeof(cookie_opt) - 1) == -EINVAL);

    static const struct {
        u8 desired;
        u16 s_data, used;
    } refused[] = {
        {7, 0, 0}, {9, 0, 0}, {6, 0, 0}, {18, 0, 0}, {17, 0, 0}, {8, 1221, 0}, {8, 0, 537},
    };
    for (const auto& r : refused) {
        cookie_opt bad = ct(0, r.desired, r.s_data);
        bad.used = r.used;
        CHECK(set_ct(fd, bad) == -EINVAL);
    }
    // Refused settings left nothing behind.
    len = sizeof(c);
    CHECK(get_ct(fd, &c, &len) == 0 && c.flags == 0 && c.cookie_desired == 0);

    const struct {
        cookie_opt set;
        u16 flags;
        u8 desired;
        u16 s_data;
    } round_trips[] = {
        {ct(COOKIE_IN_ALWAYS, 12), COOKIE_IN_ALWAYS, 12, 0},
        {ct(0, 16, 1220), 0, 16, 1220},
        {ct(0, 8, 0, "hello"), 0, 8, 5},
        {ct(0, 0), 0, 0, 0},
        {ct(COOKIE_OUT_NEVER, 10), COOKIE_OUT_NEVER, 0, 0},
        {ct(COOKIE_IN_ALWAYS, 10, 0, "payload"), COOKIE_IN_ALWAYS, 10, 7},
    };
    for (const auto& r : round_trips) {
        CHECK(set_ct(fd, r.set) == 0);
        len = sizeof(c);
        CHECK(get_ct(fd, &c, &len) == 0 && len == (int)sizeof(c));
        CHECK(c.flags == r.flags && c.cookie_desired == r.desired && c.s_data_desired == r.s_data);
        // No peer yet: no cookie pair.
        CHECK(c.used == 0);
    }
    close(fd);
    return 0;
}

// Both ends use cookies with timestamps: the SYN carries the initiator's
// cookie of the size it asked for and the SYN-ACK one of the same size;
// afterwards the initiator holds both as its pair.
int test_cookie_exchange()
{
    static const u8 sizes[] = {8, 10, 12, 16};
    u16 port = 42100;
    for (u8 s : sizes) {
        int raw = open_capture();
        int l = listener(++port);
        CHECK(raw >= 0 && l >= 0);
        CHECK(set_ct(l, ct(0, 16)) == 0);
        int c = tcp_socket();
        CHECK(c >= 0 && set_ct(c, ct(0, s)) == 0);
        CHECK(connect_to(c, ip(127, 0, 0, 1), port) == 0);
        int a = accept_(l);
        CHECK(a >= 0);
        CHECK(pass(c, a, "ping") && pass(a, c, "pong"));

        packet syn, synack;
        CHECK(capture(raw, local_port(c), port, SYN | ACK, SYN, &syn));
        CHECK(capture(raw, port, local_port(c), SYN | ACK, SYN | ACK, &synack));
        const u8* mine = syn.tcp_option(253);
        const u8* theirs = synack.tcp_option(253);
        CHECK(mine && theirs && syn.tcp_option(8) && synack.tcp_option(8));
        CHECK(mine[1] == s + 2 && theirs[1] == s + 2);
        // Four-byte aligned: two NOPs in front unless the size leaves two
        // bytes over.
        const int pad = s % 4 == 2 ? 0 : 2;
        CHECK(((mine - syn.th()) & 3) == pad && ((theirs - synack.th()) & 3) == pad);
        if (pad)
            CHECK(mine[-1] == 1 && mine[-2] == 1 && theirs[-1] == 1 && theirs[-2] == 1);

        cookie_opt got = {};
        int len = sizeof(got);
        CHECK(get_ct(c, &got, &len) == 0);
        CHECK(got.used == 2 * s && got.cookie_desired == s);
        CHECK(!memcmp(got.value, mine + 2, s) && !memcmp(got.value + s, theirs + 2, s));
        close(a);
        close(c);
        close(l);
        close(raw);
    }
    return 0;
}

// Without cookies on either end the SYN carries no cookie option; a
// listener that insists on cookies drops a SYN without one.
int test_cookie_refusals()
{
    u16 port = 42120;
    int raw = open_capture();
    int l = listener(port);
    CHECK(raw >= 0 && l >= 0);
    int c = tcp_socket();
    CHECK(connect_to(c, ip(127, 0, 0, 1), port) == 0);
    packet syn, synack;
    CHECK(capture(raw, local_port(c), port, SYN | ACK, SYN, &syn) && !syn.tcp_option(253));
    CHECK(capture(raw, port, local_port(c), SYN | ACK, SYN | ACK, &synack) && !synack.tcp_option(253));
    close(c);

    // An initiator that never sends cookies does not even with the system
    // setting on; a listener that always wants one drops its SYN.
    CHECK(write_sysctl("/proc/sys/net/ipv4/tcp_cookie_size", 12) == 0);
    int strict = listener(port + 1);
    CHECK(strict >= 0 && set_ct(strict, ct(COOKIE_IN_ALWAYS, 8)) == 0);
    c = tcp_socket();
    CHECK(c >= 0 && set_ct(c, ct(COOKIE_OUT_NEVER, 0)) == 0);
    long drops = proc_counter("/proc/net/netstat", "TcpExt", "ListenDrops");
    CHECK(setopt(c, SOL_TCP, TCP_SYNCNT, 1) == 0);
    CHECK(fcntl_nonblock(c) == 0);
    CHECK(connect_to(c, ip(127, 0, 0, 1), port + 1) == -EINPROGRESS);
    CHECK(capture(raw, local_port(c), port + 1, SYN | ACK, SYN, &syn) && !syn.tcp_option(253));
    CHECK(!capture(raw, port + 1, 0, SYN | ACK, SYN | ACK, &synack));
    CHECK(proc_counter("/proc/net/netstat", "TcpExt", "ListenDrops") > drops);
    close(c);

    // A sock made while the setting is on asks for a cookie of that size.
    c = tcp_socket();
    CHECK(connect_to(c, ip(127, 0, 0, 1), port) == 0);
    CHECK(capture(raw, local_port(c), port, SYN | ACK, SYN, &syn));
    const u8* o = syn.tcp_option(253);
    CHECK(o && o[1] == 14);
    CHECK(capture(raw, port, local_port(c), SYN | ACK, SYN | ACK, &synack));
    o = synack.tcp_option(253);
    CHECK(o && o[1] == 14);
    CHECK(write_sysctl("/proc/sys/net/ipv4/tcp_cookie_size", 0) == 0);
    close(c);
    close(strict);
    close(l);
    close(raw);
    return 0;
}

// A listener's constant payload: an initiator with cookies reads it as the
// first bytes of the stream; one without gets an ordinary connection.
int test_constant_payload()
{
    u16 port = 42130;
    int raw = open_capture();
    int l = listener(port);
    // accept gives up rather than hang when a handshake is refused.
    CHECK(raw >= 0 && l >= 0 && set_timeout(l, 2000) == 0);
    CHECK(set_ct(l, ct(0, 8, 0, "hello")) == 0);

    int plain = tcp_socket();
    CHECK(plain >= 0 && set_timeout(plain, 2000) == 0);
    CHECK(connect_to(plain, ip(127, 0, 0, 1), port) == 0);
    int a = accept_(l);
    CHECK(a >= 0 && set_timeout(a, 2000) == 0);
    CHECK(pass(plain, a, "plain") && pass(a, plain, "reply"));
    close(a);
    close(plain);

    int c = tcp_socket();
    CHECK(c >= 0 && set_ct(c, ct(0, 8)) == 0 && set_timeout(c, 2000) == 0);
    CHECK(connect_to(c, ip(127, 0, 0, 1), port) == 0);
    a = accept_(l);
    CHECK(a >= 0 && set_timeout(a, 2000) == 0);
    packet synack;
    CHECK(capture(raw, port, local_port(c), SYN | ACK, SYN | ACK, &synack));
    CHECK(synack.tcp_option(253) && synack.data_len() == 5 && !memcmp(synack.th() + synack.doff(), "hello", 5));
    char buf[16] = {};
    CHECK(send_(a, "world", 5) == 5);
    CHECK(recv_(c, buf, 10, MSG_WAITALL) == 10 && !memcmp(buf, "helloworld", 10));
    CHECK(pass(c, a, "back"));
    // The initiator reports the payload it took with the SYN-ACK.
    cookie_opt got = {};
    int len = sizeof(got);
    CHECK(get_ct(c, &got, &len) == 0 && (got.flags & S_DATA_IN));
    close(a);
    close(c);
    close(l);
    close(raw);
    return 0;
}

u16 csum_words(const u8* p, int len, unsigned long sum)
{
    for (int i = 0; i + 1 < len; i += 2)
        sum += (u16)(p[i] << 8 | p[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return (u16)~sum;
}

// A SYN built whole (IP header with the given options) from 127.0.0.1:sport
// to 127.0.0.1:dport.
int send_raw_syn(int raw, const u8* ipopt, int optlen, u16 sport, u16 dport)
{
    u8 pkt[80] = {};
    int ihl = 20 + optlen;
    pkt[0] = 0x40 | (ihl / 4);
    pkt[2] = (ihl + 20) >> 8, pkt[3] = (ihl + 20) & 0xff;
    pkt[8] = 64;
    pkt[9] = IPPROTO_TCP;
    pkt[12] = 127, pkt[15] = 1;
    pkt[16] = 127, pkt[19] = 1;
    memcpy(pkt + 20, ipopt, optlen);
    u8* th = pkt + ihl;
    th[0] = sport >> 8, th[1] = sport & 0xff;
    th[2] = dport >> 8, th[3] = dport & 0xff;
    th[7] = 1;
    th[12] = 5 << 4;
    th[13] = SYN;
    th[14] = 0x40;
    u16 sum = csum_words(th, 20, 0x7f00 + 0x0001 + 0x7f00 + 0x0001 + 6 + 20);
    th[16] = sum >> 8, th[17] = sum & 0xff;
    sockaddr_in to = sin(ip(127, 0, 0, 1), 0);
    return sys(NR_SENDTO, raw, (long)pkt, ihl + 20, 0, (long)&to, sizeof(to));
}

// A SYN's record route and its completed source route come back on the
// SYN-ACK: the recorded addresses as they are, the route reversed and the
// answer sent to its first hop.
int test_syn_options_echoed()
{
    static const struct {
        const char* name;
        u8 opt[12];
        int optlen;
        u8 kind;
        u8 echoed[12];
        int echoed_len;
        u8 first_hop[4];
    } cases[] = {
        // Recorded by 127.0.0.1 on the way out and again on arrival.
        {"record route", {7, 11, 8, 127, 0, 0, 1, 0, 0, 0, 0, 0}, 12, 7,
         {7, 11, 12, 127, 0, 0, 1, 127, 0, 0, 1}, 11, {127, 0, 0, 1}},
        // Came through 127.0.0.3 then 127.0.0.2: the answer goes back by
        // 127.0.0.2 and 127.0.0.3 to the sender.
        {"loose source route", {0x83, 11, 12, 127, 0, 0, 3, 127, 0, 0, 2, 0}, 12, 0x83,
         {0x83, 11, 4, 127, 0, 0, 3, 127, 0, 0, 1}, 11, {127, 0, 0, 2}},
    };
    u16 port = 42140;
    // Source-routed datagrams are refused unless every device allows them.
    CHECK(write_sysctl("/proc/sys/net/ipv4/conf/all/accept_source_route", 1) == 0);
    int l = listener(port);
    int raw = sock(AF_INET, SOCK_RAW, IPPROTO_TCP);
    int tap = open_tap();
    CHECK(l >= 0 && raw >= 0 && tap >= 0 && setopt(raw, SOL_IP, IP_HDRINCL, 1) == 0);
    u16 sport = 30000;
    for (const auto& c : cases) {
        printf("    %s\n", c.name);
        CHECK(send_raw_syn(raw, c.opt, c.optlen, ++sport, port) == 20 + c.optlen + 20);
        packet synack;
        CHECK(capture(tap, port, sport, SYN | ACK, SYN | ACK, &synack));
        const u8* o = synack.ip_option(c.kind);
        CHECK(o && !memcmp(o, c.echoed, c.echoed_len));
        CHECK(!memcmp(synack.b + 16, c.first_hop, 4));
    }
    CHECK(write_sysctl("/proc/sys/net/ipv4/conf/all/accept_source_route", 0) == 0);
    close(tap);
    close(raw);
    close(l);
    return 0;
}

// A connection whose SYN carried a record route: the SYN-ACK and the
// accepted socket's segments carry it back; the same when the SYN table
// is full and the SYN is answered with a cookie.
int test_connection_echoes_options()
{
    const u8 rr[12] = {1, 7, 11, 4};
    const u8 echoed[11] = {7, 11, 12, 127, 0, 0, 1, 127, 0, 0, 1};
    u16 port = 42150;
    for (int with_cookie = 0; with_cookie < 2; with_cookie++) {
        int raw = open_capture();
        int l = listener(++port, 1);
        CHECK(raw >= 0 && l >= 0);
        int parked[16];
        int nparked = 0;
        long sent = proc_counter("/proc/net/netstat", "TcpExt", "SyncookiesSent");
        long recv = proc_counter("/proc/net/netstat", "TcpExt", "SyncookiesRecv");
        if (with_cookie) {
            // Deferred accept keeps bare handshakes in the SYN table until
            // it is full.
            CHECK(setopt(l, SOL_TCP, TCP_DEFER_ACCEPT, 30) == 0);
            for (; nparked < 16; nparked++) {
                parked[nparked] = tcp_socket();
                CHECK(parked[nparked] >= 0 && connect_to(parked[nparked], ip(127, 0, 0, 1), port) == 0);
            }
            sleep_ms(20);
        }
        int c = tcp_socket();
        CHECK(c >= 0 && sys(NR_SETSOCKOPT, c, SOL_IP, IP_OPTIONS, (long)rr, sizeof(rr)) == 0);
        CHECK(connect_to(c, ip(127, 0, 0, 1), port) == 0);
        packet synack;
        CHECK(capture(raw, port, local_port(c), SYN | ACK, SYN | ACK, &synack));
        const u8* o = synack.ip_option(7);
        CHECK(o && !memcmp(o, echoed, sizeof(echoed)));
        int a = accept_(l);
        CHECK(a >= 0);
        CHECK(send_(a, "data", 4) == 4);
        packet seg;
        CHECK(capture(raw, port, local_port(c), SYN, 0, &seg, true));
        o = seg.ip_option(7);
        CHECK(o && !memcmp(o, echoed, sizeof(echoed)));
        char buf[4];
        CHECK(recv_(c, buf, 4, MSG_WAITALL) == 4);
        if (with_cookie) {
            CHECK(proc_counter("/proc/net/netstat", "TcpExt", "SyncookiesSent") > sent);
            CHECK(proc_counter("/proc/net/netstat", "TcpExt", "SyncookiesRecv") > recv);
        }
        close(a);
        close(c);
        for (int i = 0; i < nparked; i++)
            close(parked[i]);
        close(l);
        close(raw);
    }
    return 0;
}

constexpr utest::test_case cases[] = {
    {"option set and get", test_option_set_get},
    {"cookie exchange", test_cookie_exchange},
    {"cookie refusals", test_cookie_refusals},
    {"constant payload", test_constant_payload},
    {"syn options echoed", test_syn_options_echoed},
    {"connection echoes options", test_connection_echoes_options},
};

}  // namespace

int main(int, char**, char**)
{
    sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    int fd = sock(AF_INET, SOCK_DGRAM, 0);
    struct {
        char name[16];
        short flags;
        char pad[14];
    } r = {{'l', 'o'}, 1, {}};
    sys(NR_IOCTL, fd, 0x8914, (long)&r);
    close(fd);
    return utest::run_cases("tcp cookie", cases);
}
